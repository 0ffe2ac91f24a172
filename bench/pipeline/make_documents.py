#!/usr/bin/env python3
"""Writes N distinct one-page invoice PDFs with a text layer (Helvetica) into a folder."""
import sys, os

def pdf(lines):
    content = "BT /F1 12 Tf 72 770 Td 16 TL\n" + "".join(
        "(" + l.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ") Tj T*\n" for l in lines) + "ET\n"
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            "<< /Length %d >>\nstream\n%sendstream" % (len(content), content)]
    out, offs = "%PDF-1.4\n", []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    x = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + "".join("%010d 00000 n \n" % o for o in offs)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    return out.encode("latin-1")

folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
for i in range(count):
    lines = ["Stadtwerke Musterstadt GmbH", "Musterweg 1, 12345 Musterstadt", "Rechnung Nr. RE-2024-%05d" % i,
             "Rechnungsdatum: 15.03.2024", "Kundennummer: 4711-%d" % i, "",
             "Stromlieferung Februar 2024: 350 kWh zu 0,34 EUR", "Grundpreis: 10,00 EUR",
             "Nettobetrag: 100,00 EUR", "Umsatzsteuer 19 %: 19,00 EUR", "Gesamtbetrag: 119,00 EUR", "",
             "Bitte ueberweisen Sie den Betrag bis zum 31.03.2024 auf das Konto DE12 3456 7890 1234 5678 90.",
             "Vielen Dank fuer Ihr Vertrauen."]
    with open(os.path.join(folder, "rechnung-%05d.pdf" % i), "wb") as f:
        f.write(pdf(lines))
