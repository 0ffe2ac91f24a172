// OCR benchmark. Generates a clean A4 page at 300 dpi (2480 x 3508 grey) with German text, saves
// it as PNG and times, interleaved round by round so that both sides see the same machine load:
//   extract  - processing::extract_text on the PNG (decode, normalization, two-pass OCR), the path
//              the queue worker takes for an image upload;
//   page     - processing::ocr_page_image on the already decoded image (no decode);
//   prep     - preprocess::first_pass_image alone (the preparation part of the first pass);
//   before   - the page path as it was before pages were straightened ahead of the first pass:
//              first-pass preprocessing and one Tesseract run on a warm engine (all a clean page
//              took), for the cost of the straightening on a straight page;
//   straight - processing::straighten_page alone (skew and line direction on the reduced copy,
//              orientation detection);
//   lines    - grey conversion and the skew and line-direction measurement alone: all that the
//              page path adds ahead of the first pass for an upright page;
//   cli      - the bare `tesseract page.png - -l deu+eng` (plain text to stdout);
//   cli-tsv  - the same with the `tsv` output, which is what the product reads.
// Then it generates a 10-page scanned PDF and a 10-frame TIFF and extracts their text in a fresh
// child process each, reading the child's peak memory (VmHWM).
//
// Usage: ocr_bench [rounds=5] [work folder] [no-memory]   (a temporary folder when none is given)
//        ocr_bench ab [pairs=15]   the page path against the old first pass in alternating pairs
//              on the straight clean page, median of the per-pair ratios (wall and CPU time).
//        ocr_bench skew [work folder]   the skew table: a seven-line A4 letter at 200 dpi turned by
//              -15..+15 degrees (with and without noise) and by 90/180/270 degrees, read by
//              extract_text and by the bare `tesseract -l deu+eng`, character error rate and time.
// Peak memory is read as VmHWM inside each fresh child: ru_maxrss of a forked child keeps the
// parent's high-water mark across exec, so the command-line tools are measured through
// /usr/bin/time, whose own footprint is tiny.
// Child modes (used by the benchmark itself): ocr_bench --extract FILE TYPE | --init | --idle
#include "core/log.hpp"
#include "intake/image_guard.hpp"
#include "processing/ocr.hpp"
#include "processing/ocr_preprocess.hpp"
#include "processing/test_docs.hpp"

#include <fcntl.h>
#include <tesseract/baseapi.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ordvena::intake::Image;

namespace {

constexpr int kPageW = 2480;  // A4 at 300 dpi
constexpr int kPageH = 3508;
constexpr double kFontPx = 42.0;  // about 10 pt at 300 dpi
constexpr int kMargin = 236;      // 2 cm
const std::string kLanguages = "deu+eng";

const char* const kLetter =
    "Stadtwerke Musterstadt GmbH · Kundenservice · Hauptstraße 12 · 12345 Musterstadt\n\n"
    "Frau Jürgen Schäfer\nLindenweg 7\n54321 Beispielhausen\n\n"
    "Rechnung Nr. 2026-104857                                         Datum: 14.11.2026\n"
    "Kundennummer: 700 123 456                                   Vertragskonto: 4711 0815\n\n"
    "Jahresverbrauchsabrechnung Strom und Gas für den Zeitraum 01.10.2025 bis 30.09.2026\n\n"
    "Sehr geehrte Frau Schäfer,\n\n"
    "wir bedanken uns für Ihr Vertrauen und übersenden Ihnen hiermit die Abrechnung Ihres "
    "Energieverbrauchs für den oben genannten Zeitraum. Die Zählerstände wurden am 30.09.2026 durch "
    "unseren Ablesedienst erfasst. Bitte prüfen Sie die Angaben sorgfältig und teilen Sie uns "
    "eventuelle Abweichungen innerhalb von vier Wochen schriftlich mit.\n\n"
    "Stromverbrauch: 3.412 kWh zu 31,87 ct/kWh = 1.087,40 €\n"
    "Grundpreis Strom: 12 Monate zu 11,90 € = 142,80 €\n"
    "Gasverbrauch: 14.205 kWh zu 10,42 ct/kWh = 1.480,16 €\n"
    "Grundpreis Gas: 12 Monate zu 14,50 € = 174,00 €\n"
    "Zwischensumme (netto): 2.884,36 €\n"
    "Umsatzsteuer 19 %: 548,03 €\n"
    "Gesamtbetrag (brutto): 3.432,39 €\n"
    "Bereits geleistete Abschlagszahlungen: 3.300,00 €\n"
    "Nachzahlung: 132,39 €\n\n"
    "Den Nachzahlungsbetrag buchen wir am 01.12.2026 von Ihrem Konto bei der Sparkasse "
    "Beispielhausen (IBAN DE12 5005 0000 0123 4567 89) ab. Ihr neuer monatlicher Abschlag beträgt "
    "ab Dezember 286,00 €. Änderungen Ihrer Bankverbindung teilen Sie uns bitte rechtzeitig mit.\n\n"
    "Hinweise zur Preisgestaltung: Der Arbeitspreis enthält die Stromsteuer, die Konzessionsabgabe, "
    "die Netzentgelte sowie die gesetzlichen Umlagen. Weitere Informationen zu Ihrem Verbrauch, zu "
    "Möglichkeiten der Energieeinsparung und zu unseren Ökostromtarifen finden Sie in unserem "
    "Kundenportal. Bei Fragen erreichen Sie unseren Kundenservice montags bis freitags von 8 bis "
    "18 Uhr unter der Telefonnummer 0800 123 45 67 (kostenfrei).\n\n"
    "Verbraucher haben das Recht, sich bei Streitigkeiten an die Schlichtungsstelle Energie e. V., "
    "Friedrichstraße 133, 10117 Berlin, zu wenden. Voraussetzung dafür ist, dass der "
    "Kundenservice unseres Unternehmens angerufen und keine beidseitig zufriedenstellende Lösung "
    "gefunden wurde.\n\n"
    "Mit freundlichen Grüßen\n\nIhre Stadtwerke Musterstadt\n\n"
    "Geschäftsführung: Dr. Günther Weiß · Amtsgericht Musterstadt HRB 98765 · USt-IdNr. DE 123 456 789";

// Pages come from the generator of the test documents (Pango text on white, scans as PDF pages
// and TIFF frames).
using ordvena::test::character_error_rate;
using ordvena::test::render_text;
using ordvena::test::save_png;
using ordvena::test::write_multipage_tiff;

// A scanned PDF: every page an A4 page painted with one page image, no text layer.
void write_scan_pdf(const fs::path& path, const std::vector<Image>& scans) {
  std::vector<ordvena::test::PdfPage> pages;
  for (const auto& scan : scans) {
    ordvena::test::PdfPage page;
    page.width_pt = 595.276;
    page.height_pt = 841.89;
    page.scan = scan;
    pages.push_back(std::move(page));
  }
  ordvena::test::write_pdf(path, pages);
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct ChildRun {
  double seconds = 0.0;
  std::string out;     // its standard output
};

// fork + exec, standard output captured, standard error discarded; wall time and peak memory.
ChildRun run_child(const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipefd[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  ChildRun r;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child failed: " + args[0] + " (status " + std::to_string(status) + ")");
  }
  return r;
}

// Counts the "second pass" log lines of the OCR module.
struct SecondPassCounter {
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  SecondPassCounter() {
    ordvena::logging::configure("INFO");
    ordvena::logging::add_sink(sink);
  }
  int count() {
    sink->flush();
    const std::string s = stream.str();
    int n = 0;
    for (std::size_t p = s.find("OCR zweiter Durchgang"); p != std::string::npos; p = s.find("OCR zweiter Durchgang", p + 1)) ++n;
    return n;
  }
};

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.min = v.front();
  s.max = v.back();
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  return s;
}

// The seven-line letter of the skew table: A4 at 200 dpi, 10 pt type.
const char* const kSevenLines =
    "Stadtwerke Musterstadt GmbH, Hauptstraße 12, 12345 Musterstadt\n"
    "Rechnung Nr. 2026-104857 vom 14.11.2026, Kundennummer 700 123 456\n"
    "Sehr geehrte Frau Schäfer, anbei erhalten Sie Ihre Jahresabrechnung.\n"
    "Strom 119,00 EUR, Gas 87,50 EUR, Grundpreis 24,00 EUR\n"
    "Gesamtbetrag 230,50 EUR, fällig am 01.12.2026\n"
    "Bitte überweisen Sie den Betrag auf unser Konto.\n"
    "Mit freundlichen Grüßen";

// A PNG with its resolution entry, as a scanner writes it (the bare command reads it; the product
// reads the pixels alone).
void save_png_dpi(const Image& img, const fs::path& path, double dpi) {
  auto v = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(), img.width,
                                         img.height, img.bands, VIPS_FORMAT_UCHAR);
  v = v.copy(vips::VImage::option()->set("xres", dpi / 25.4)->set("yres", dpi / 25.4));
  v.pngsave(path.c_str());
}

int skew_table(const fs::path& work) {
  namespace proc = ordvena::processing;
  namespace pre = ordvena::processing::preprocess;
  SecondPassCounter counter;
  const pre::Gray level = pre::to_grey(render_text(kSevenLines, 1654, 2339, 30, 165));
  std::vector<double> angles;
  for (double a : {-15.0, -12.0, -10.0, -7.0, -5.0, -3.0, -1.5, 0.0, 1.5, 3.0, 5.0, 7.0, 10.0, 12.0, 15.0, 90.0, 180.0, 270.0}) {
    angles.push_back(a);
  }
  std::printf("| rotation | noise | bare CER | ours CER | bare s | ours s | ours: turned, skew |\n");
  std::printf("|---:|:---:|---:|---:|---:|---:|---|\n");
  double worst_ours = 0.0, worst_margin = -1.0;
  double sum_bare = 0.0, sum_ours = 0.0;
  int row = 0;
  for (double angle : angles) {
    for (bool noisy : {false, true}) {
      const bool quarter = std::fmod(angle, 90.0) == 0.0;
      Image img = pre::to_image(quarter ? pre::turn(level, static_cast<int>(angle))
                                        : pre::rotate_expand(level, angle, pre::Filter::Bicubic, 255));
      if (noisy) ordvena::test::add_noise(img, 0.03, 17);
      // Each case keeps its own file in the work folder, for looking at a misread page afterwards.
      char name[64];
      std::snprintf(name, sizeof name, "skew_%g%s.png", angle, noisy ? "_noise" : "");
      const fs::path png = work / name;
      save_png_dpi(img, png, 200.0);
      const proc::StraightenedPage straight = proc::straighten_page(img);
      std::string ours_text, bare_text;
      double ours_s = 0, bare_s = 0;
      auto run_ours = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = proc::extract_text(png, "png", proc::OcrOptions{kLanguages, 10});
        ours_s = seconds_since(t0);
        ours_text = r ? r->full_text : std::string();
      };
      auto run_bare = [&] {
        const ChildRun c = run_child({"tesseract", png.string(), "-", "-l", kLanguages});
        bare_s = c.seconds;
        bare_text = c.out;
      };
      if (row++ % 2 == 0) {
        run_ours();
        run_bare();
      } else {
        run_bare();
        run_ours();
      }
      const double ours_cer = character_error_rate(ours_text, kSevenLines);
      const double bare_cer = character_error_rate(bare_text, kSevenLines);
      worst_ours = std::max(worst_ours, ours_cer);
      worst_margin = std::max(worst_margin, ours_cer - bare_cer);
      sum_bare += bare_s;
      sum_ours += ours_s;
      std::printf("| %g° | %s | %.3f | %.3f | %.2f | %.2f | %d°, %.2f° |\n", angle, noisy ? "3 %" : "–", bare_cer, ours_cer,
                  bare_s, ours_s, straight.turned, straight.skew);
      std::fflush(stdout);
      if (ours_cer > 0.02) std::fprintf(stderr, "--- %g° %s, ours:\n%s\n---\n", angle, noisy ? "noise" : "clean", ours_text.c_str());
    }
  }
  std::printf("\nworst CER ours %.3f (budget <= 0.02); largest (ours - bare) %.3f (must be <= 0)\n", worst_ours,
              worst_margin);
  std::printf("total time: bare %.1f s, ours %.1f s; second passes: %d of %d pages\n", sum_bare, sum_ours,
              counter.count(), row);
  return 0;
}

// The first pass as the page path ran it before straightening: preprocessing and one recognition
// with the word data on a warm engine.
struct BeforePath {
  tesseract::TessBaseAPI api;
  explicit BeforePath(const std::string& languages) {
    if (api.Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT) != 0) throw std::runtime_error("Tesseract init");
    api.SetVariable("debug_file", "/dev/null");
  }
  std::size_t read(const Image& image) {
    const auto g = ordvena::processing::preprocess::first_pass_image(image);
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(g.px.data(), g.width, g.height, 1, g.width);
    if (api.Recognize(nullptr) != 0) throw std::runtime_error("Tesseract");
    std::unique_ptr<char[]> tsv(api.GetTSVText(0));
    const auto pass = ordvena::processing::pass_from_tsv(tsv.get(), g.width, 0.0);
    api.Clear();
    return ordvena::processing::preprocess::char_count(pass.text);
  }
};

// The cost of the straightening on a straight clean page, measured in pairs: the page path and
// the old first pass (`before`) one right after the other, in alternating order, so that both see
// the same load of a shared machine; the median of the per-pair ratios is robust against a burst
// of load hitting one side.
int ab_pairs(int pairs) {
  namespace proc = ordvena::processing;
  const Image page = render_text(kLetter, kPageW, kPageH, kFontPx, kMargin);
  BeforePath before(kLanguages);
  before.read(page);
  if (!proc::ocr_page_image(page, 1, kLanguages)) throw std::runtime_error("no text");
  std::vector<double> wall_ratio, cpu_ratio, page_cpu, before_cpu;
  for (int i = 0; i < pairs; ++i) {
    double w[2] = {0, 0}, c[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int side = (i % 2 == 0) ? k : 1 - k;  // 0 = page, 1 = before
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      if (side == 0) {
        if (!proc::ocr_page_image(page, 1, kLanguages)) throw std::runtime_error("no text");
      } else if (before.read(page) == 0) {
        throw std::runtime_error("no text");
      }
      w[side] = seconds_since(t0);
      c[side] = cpu_seconds() - c0;
    }
    wall_ratio.push_back(w[0] / w[1]);
    cpu_ratio.push_back(c[0] / c[1]);
    page_cpu.push_back(c[0]);
    before_cpu.push_back(c[1]);
    std::printf("pair %2d: page %.3f s (CPU %.3f), before %.3f s (CPU %.3f)\n", i + 1, w[0], c[0], w[1], c[1]);
    std::fflush(stdout);
  }
  const Stats wr = stats(wall_ratio), cr = stats(cpu_ratio), pc = stats(page_cpu), bc = stats(before_cpu);
  std::printf("page / before per pair: wall median %.3f (min %.3f, max %.3f); CPU median %.3f (min %.3f, max %.3f)\n",
              wr.median, wr.min, wr.max, cr.median, cr.min, cr.max);
  std::printf("CPU per page: page median %.3f s (min %.3f), before median %.3f s (min %.3f)\n", pc.median, pc.min,
              bc.median, bc.min);
  return 0;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- Child modes: run in a fresh process so that its peak memory is its own ----

int child_main(int argc, char** argv) {
  const std::string mode = argv[1];
  SecondPassCounter counter;
  const auto t0 = std::chrono::steady_clock::now();
  std::string detail;
  if (mode == "--extract" && argc >= 4) {
    ordvena::processing::OcrOptions options;
    options.languages = kLanguages;
    options.max_ocr_pages = 10;
    auto result = ordvena::processing::extract_text(argv[2], argv[3], options);
    if (!result) return 2;
    detail = "pages=" + std::to_string(result->pages.size()) + " page_count=" + std::to_string(result->page_count) +
             " chars=" + std::to_string(ordvena::processing::preprocess::char_count(result->full_text)) +
             " confidence=" + std::to_string(result->average_confidence);
  } else if (mode == "--init") {
    // A small page: loads the engine for deu+eng and runs it once.
    Image img = render_text("Rechnung Nr. 4711 vom 14.11.2026 über 132,39 Euro", 1600, 200, kFontPx, 20);
    auto page = ordvena::processing::ocr_page_image(img, 1, kLanguages);
    detail = "chars=" + std::to_string(page ? page->text.size() : 0);
  } else if (mode != "--idle") {
    return 64;
  }
  std::printf("%s seconds=%.2f VmHWM_kB=%ld second_passes=%d\n", detail.c_str(), seconds_since(t0), vm_hwm_kb(),
              counter.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) return child_main(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "ab") {
    ordvena::intake::init_image_library();
    std::ifstream la("/proc/loadavg");
    std::string a, b, c;
    la >> a >> b >> c;
    std::printf("OCR A/B pairs, OMP_THREAD_LIMIT=%s, load average at start: %s %s %s\n",
                std::getenv("OMP_THREAD_LIMIT") ? std::getenv("OMP_THREAD_LIMIT") : "(unset)", a.c_str(), b.c_str(),
                c.c_str());
    return ab_pairs(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 15);
  }
  if (argc >= 2 && std::string(argv[1]) == "skew") {
    fs::path dir = argc >= 3 ? fs::path(argv[2]) : fs::temp_directory_path() / ("ocr_skew_" + std::to_string(getpid()));
    fs::create_directories(dir);
    ordvena::intake::init_image_library();
    std::printf("OCR skew table, OMP_THREAD_LIMIT=%s, load average at start: ",
                std::getenv("OMP_THREAD_LIMIT") ? std::getenv("OMP_THREAD_LIMIT") : "(unset)");
    {
      std::ifstream la("/proc/loadavg");
      std::string a, b, c;
      la >> a >> b >> c;
      std::printf("%s %s %s\n", a.c_str(), b.c_str(), c.c_str());
    }
    const int rc = skew_table(dir);
    if (argc < 3) fs::remove_all(dir);
    return rc;
  }
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path work = argc >= 3 ? fs::path(argv[2]) : fs::temp_directory_path() / ("ocr_bench_" + std::to_string(getpid()));
  fs::create_directories(work);
  ordvena::intake::init_image_library();
  namespace proc = ordvena::processing;

  std::printf("OCR benchmark: %d rounds, languages %s, OMP_THREAD_LIMIT=%s, load average at start: ", rounds,
              kLanguages.c_str(), std::getenv("OMP_THREAD_LIMIT") ? std::getenv("OMP_THREAD_LIMIT") : "(unset)");
  {
    std::ifstream la("/proc/loadavg");
    std::string a, b, c;
    la >> a >> b >> c;
    std::printf("%s %s %s\n", a.c_str(), b.c_str(), c.c_str());
  }

  const Image page = render_text(kLetter, kPageW, kPageH, kFontPx, kMargin);
  const fs::path png = work / "page.png";
  save_png(page, png);
  std::printf("page: %dx%d grey, %s (%ju bytes)\n", page.width, page.height, png.c_str(),
              static_cast<std::uintmax_t>(fs::file_size(png)));

  SecondPassCounter counter;
  // Cold in-process call: includes starting the Tesseract engine, which a worker thread then keeps.
  auto t0 = std::chrono::steady_clock::now();
  auto cold = proc::extract_text(png, "png", proc::OcrOptions{kLanguages, 10});
  const double cold_s = seconds_since(t0);
  if (!cold) throw std::runtime_error("in-process OCR found no text");
  const Image loaded = ordvena::intake::load_normalized(png);
  const std::vector<std::string> cli = {"tesseract", png.string(), "-", "-l", kLanguages};
  std::vector<std::string> cli_tsv = cli;
  cli_tsv.push_back("tsv");
  const ChildRun cli_warm = run_child(cli);  // warms the file cache for the models
  std::printf("cold in-process extract_text (engine start included): %.2f s; CLI warm-up %.2f s\n", cold_s,
              cli_warm.seconds);
  std::printf("recognised characters: in-process %zu (CER %.3f), CLI %zu (CER %.3f)\n",
              proc::preprocess::char_count(cold->full_text), character_error_rate(cold->full_text, kLetter),
              proc::preprocess::char_count(cli_warm.out), character_error_rate(cli_warm.out, kLetter));
  int passes_before = counter.count();
  std::printf("second passes during the cold call: %d (confidence %.1f %%)\n", passes_before,
              cold->average_confidence * 100.0);

  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> cpu;  // CPU time of the process, less sensitive to a busy machine
  BeforePath before(kLanguages);
  before.read(loaded);  // warm-up of the engine
  const std::vector<std::string> order = {"extract", "cli", "page", "before", "cli-tsv", "straight", "lines", "prep"};
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> o = order;
    if (r % 2 == 1) std::reverse(o.begin(), o.end());
    for (const auto& what : o) {
      double s = 0.0;
      if (what == "extract") {
        t0 = std::chrono::steady_clock::now();
        auto res = proc::extract_text(png, "png", proc::OcrOptions{kLanguages, 10});
        s = seconds_since(t0);
        if (!res) throw std::runtime_error("no text");
      } else if (what == "page") {
        const double c0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        auto res = proc::ocr_page_image(loaded, 1, kLanguages);
        s = seconds_since(t0);
        cpu[what].push_back(cpu_seconds() - c0);
        if (!res) throw std::runtime_error("no text");
      } else if (what == "before") {
        const double c0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        const std::size_t chars = before.read(loaded);
        s = seconds_since(t0);
        cpu[what].push_back(cpu_seconds() - c0);
        if (chars == 0) throw std::runtime_error("no text");
      } else if (what == "lines") {
        t0 = std::chrono::steady_clock::now();
        const auto lines = proc::preprocess::measure_line_angle(proc::preprocess::to_grey(loaded));
        s = seconds_since(t0);
        if (!lines.has_ink || lines.sideways || lines.skew != 0.0) throw std::runtime_error("the straight page measured skewed");
      } else if (what == "straight") {
        t0 = std::chrono::steady_clock::now();
        auto st = proc::straighten_page(loaded);
        s = seconds_since(t0);
        if (st.turned != 0 || st.skew != 0.0) throw std::runtime_error("the straight page was turned or rotated");
      } else if (what == "prep") {
        t0 = std::chrono::steady_clock::now();
        auto g = proc::preprocess::first_pass_image(loaded);
        s = seconds_since(t0);
        if (g.width == 0) throw std::runtime_error("empty");
      } else {
        s = run_child(what == "cli" ? cli : cli_tsv).seconds;
      }
      times[what].push_back(s);
    }
    std::printf("round %d:", r + 1);
    for (const auto& what : order) std::printf(" %s %.2f s", what.c_str(), times[what].back());
    std::printf("\n");
    std::fflush(stdout);
  }
  const int passes = counter.count() - passes_before;

  std::printf("\nper page (s)        median    min    max\n");
  for (const auto& what : order) {
    const Stats s = stats(times[what]);
    std::printf("%-16s %9.3f %6.3f %6.3f\n", what.c_str(), s.median, s.min, s.max);
  }
  const Stats ex = stats(times["extract"]), pg = stats(times["page"]), c = stats(times["cli"]),
              ct = stats(times["cli-tsv"]);
  std::printf("ratio extract / cli: median %.2f, min %.2f (budget <= 1.1)\n", ex.median / c.median, ex.min / c.min);
  std::printf("ratio page / cli:    median %.2f, min %.2f\n", pg.median / c.median, pg.min / c.min);
  const Stats bf = stats(times["before"]);
  std::printf("ratio page / before: median %.2f, min %.2f (budget <= 1.1)\n", pg.median / bf.median, pg.min / bf.min);
  const Stats pg_cpu = stats(cpu["page"]), bf_cpu = stats(cpu["before"]);
  std::printf("CPU time page %.3f s (min %.3f), before %.3f s (min %.3f): ratio median %.3f, min %.3f\n", pg_cpu.median,
              pg_cpu.min, bf_cpu.median, bf_cpu.min, pg_cpu.median / bf_cpu.median, pg_cpu.min / bf_cpu.min);
  const Stats ln = stats(times["lines"]);
  std::printf("measurement ahead of the first pass: %.3f s, %.1f %% of before (median)\n", ln.median,
              100.0 * ln.median / bf.median);
  std::printf("ratio extract / cli-tsv: median %.2f, min %.2f\n", ex.median / ct.median, ex.min / ct.min);
  std::printf("second passes in the timed in-process runs: %d of %d\n", passes, 2 * rounds);
  if (argc >= 4 && std::string(argv[3]) == "no-memory") return 0;

  // Peak memory of the command-line tools, one page each.
  const std::string time_out = (work / "time.txt").string();
  auto peak_of = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/time", "-o", time_out, "-f", "%M"});
    run_child(args);
    std::ifstream in(time_out);
    long kb = -1;
    in >> kb;
    return kb;
  };
  std::printf("peak memory, bare tesseract on the page: %ld kB\n", peak_of(cli));
  // Peak memory of a 10-page scan in a fresh process.
  std::vector<Image> scans;
  for (int i = 1; i <= 10; ++i) {
    scans.push_back(render_text("Seite " + std::to_string(i) + " von 10\n\n" + kLetter, kPageW, kPageH, kFontPx, kMargin));
  }
  const fs::path pdf = work / "scan10.pdf", tiff = work / "scan10.tiff";
  write_scan_pdf(pdf, scans);
  write_multipage_tiff(tiff, scans);
  scans.clear();
  std::printf("\n10-page scans: %s (%ju bytes), %s (%ju bytes)\n", pdf.c_str(),
              static_cast<std::uintmax_t>(fs::file_size(pdf)), tiff.c_str(), static_cast<std::uintmax_t>(fs::file_size(tiff)));
  std::printf("peak memory, pdftoppm rendering page 1 in grey at 300 dpi: %ld kB\n",
              peak_of({"pdftoppm", "-f", "1", "-l", "1", "-r", "300", "-scale-to-x", "2480", "-scale-to-y", "3508", "-gray",
                       pdf.string(), (work / "p1").string()}));
  const std::string exe = self_exe();
  for (const auto& args : std::vector<std::vector<std::string>>{{exe, "--idle"},
                                                                 {exe, "--init"},
                                                                 {exe, "--extract", pdf.string(), "pdf"},
                                                                 {exe, "--extract", tiff.string(), "tiff"}}) {
    const ChildRun r = run_child(args);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::printf("%-10s %-5s wall %6.1f s | %s\n", args[1].c_str(), args.size() > 3 ? args[3].c_str() : "",
                r.seconds, out.c_str());
    std::fflush(stdout);
  }
  if (argc < 3) fs::remove_all(work);
  return 0;
}
