#!/usr/bin/env python3
"""An instant stand-in for the Ollama HTTP API, for the pipeline benchmarks: every chat answers at
once with a complete analysis of an invoice, so the measured time is the pipeline's own.

Usage: fake_ollama.py <port> [model] [request log]
With a request log, every request appends "<path> <start> <end>" (Unix seconds) when its answer has
been written, so that a benchmark can subtract the time spent in here. POST /bench/answer merges a
JSON object into the answer (a benchmark lets the "model" change its mind between two phases)."""
import json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL = sys.argv[2] if len(sys.argv) > 2 else "qwen2.5:7b"
LOG = open(sys.argv[3], "a", buffering=1) if len(sys.argv) > 3 else None
LOG_LOCK = threading.Lock()
ANSWER = {
    "document_type": "RECHNUNG", "confidence": 0.92, "title": "Stromrechnung", "sender": "Stadtwerke",
    "recipient": "Erika Mustermann", "document_date": "2024-03-15", "amount": 119.0, "currency": "EUR",
    "reference_number": "RE-1", "tags": ["strom"], "summary": "Strom.", "tax_relevant": False,
    "tax_category": "Keine", "tax_year": 2024, "warranty_info": None, "needs_review": False,
    "review_questions": [], "filing_scope": "Privat", "filing_scope_confidence": 0.9,
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # From the request line read (not from the wait on a kept-alive connection) to the answer written.
    def parse_request(self):
        self.started = time.time()
        return super().parse_request()

    def handle_one_request(self):
        self.started = None
        super().handle_one_request()
        if LOG and self.started is not None:
            with LOG_LOCK:
                LOG.write("%s %.6f %.6f\n" % (self.path, self.started, time.time()))

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/api/tags"):
            self.reply({"models": [{"name": MODEL, "model": MODEL}]})
        elif self.path.startswith("/api/version"):
            self.reply({"version": "0.5.0"})
        else:
            self.reply({})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.startswith("/bench/answer"):
            ANSWER.update(json.loads(body))
            self.reply(ANSWER)
        elif self.path.startswith("/api/chat"):
            self.reply({"model": MODEL, "message": {"role": "assistant", "content": json.dumps(ANSWER)},
                        "done": True, "done_reason": "stop"})
        elif self.path.startswith("/api/show"):
            self.reply({"capabilities": ["completion"]})
        else:
            self.reply({})


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
