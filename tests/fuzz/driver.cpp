// Stand-alone driver for the fuzz targets (tests/fuzz/<name>_fuzz.cpp), for compilers without libFuzzer.
// It feeds the target the corpus files, then mutated corpus entries and random inputs, for a bounded
// time or number of runs. Inputs are derived from one seed, so a failing run can be replayed exactly.
//
//   <target>                    run with the settings below
//   <target> FILE...            run the given files once each (reproduce a crash)
//
// Environment:
//   ORDVENA_FUZZ_SECONDS   time budget in seconds (default 20)
//   ORDVENA_FUZZ_RUNS      stop after this many inputs (default: no limit)
//   ORDVENA_FUZZ_SEED      seed of the generator (default 1)
//   ORDVENA_FUZZ_MAX_LEN   maximum input length in bytes (default 4096)
//   ORDVENA_FUZZ_CORPUS    folder of seed inputs (default: the target's folder under tests/fuzz/corpus)
//   ORDVENA_FUZZ_ARTIFACT  where the input that crashed is written (default ./crash-<target>.bin)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, kept where the crash handlers can reach it without allocating.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
char g_artifact[4096] = "crash.bin";

void write_current_input() {
  int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (g_current && done < g_current_size) {
    ssize_t n = ::write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const char msg[] = "\nfuzz driver: crashing input written to ";
  [[maybe_unused]] auto r1 = ::write(2, msg, sizeof msg - 1);
  [[maybe_unused]] auto r2 = ::write(2, g_artifact, std::strlen(g_artifact));
  [[maybe_unused]] auto r3 = ::write(2, "\n", 1);
}

void on_signal(int sig) {
  write_current_input();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run_one(const Bytes& input) {
  g_current = input.data();
  g_current_size = input.size();
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
  g_current_size = 0;
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long out = std::strtol(v, &end, 10);
  return (end && *end == '\0' && out >= 0) ? out : fallback;
}

// Bytes that make text parsers take their interesting branches.
const std::vector<std::string>& dictionary() {
  static const std::vector<std::string> words{
      "\n", " ", "  ", "\r\n",  "\t",   ".",  "/", "-", ":", "#", "<",    ">",    "</",           "0",
      "1",  "9", "12", "31",    "2025", "69", "ä", "Ä", "ß", "ü", "\xC3", "\xFF", "\xE2\x80\xA8", "\xC2\xA0",
      "T",  "W", "Z",  "+02:00"};
  return words;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  Bytes random_input() {
    Bytes out;
    size_t len = pick(std::min<size_t>(max_len_, 512) + 1);
    bool text_like = pick(4) != 0;
    while (out.size() < len) {
      if (text_like && pick(3) == 0) {
        insert_word(out, out.size());
      } else if (text_like) {
        out.push_back(static_cast<uint8_t>(0x20 + pick(0x5F)));
      } else {
        out.push_back(static_cast<uint8_t>(pick(256)));
      }
    }
    return out;
  }

  Bytes mutate(Bytes in, const std::vector<Bytes>& corpus) {
    int rounds = 1 + static_cast<int>(pick(6));
    for (int r = 0; r < rounds; ++r) {
      switch (pick(7)) {
        case 0:  // flip a bit
          if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1u << pick(8));
          break;
        case 1:  // replace a byte
          if (!in.empty()) in[pick(in.size())] = static_cast<uint8_t>(pick(256));
          break;
        case 2:  // erase a range
          if (!in.empty()) {
            size_t at = pick(in.size());
            size_t n = 1 + pick(std::min<size_t>(16, in.size() - at));
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
          }
          break;
        case 3:  // insert a dictionary word
          insert_word(in, pick(in.size() + 1));
          break;
        case 4:  // duplicate a range
          if (!in.empty()) {
            size_t at = pick(in.size());
            size_t n = 1 + pick(std::min<size_t>(64, in.size() - at));
            Bytes chunk(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
            size_t to = pick(in.size() + 1);
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
          }
          break;
        case 5:  // splice with another corpus entry
          if (!corpus.empty()) {
            const Bytes& other = corpus[pick(corpus.size())];
            size_t keep = pick(in.size() + 1);
            size_t from = pick(other.size() + 1);
            in.resize(keep);
            in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          }
          break;
        default:  // replace a digit run by another number
          if (!in.empty()) {
            size_t at = pick(in.size());
            std::string num = std::to_string(pick(3) == 0 ? pick(100000) : pick(40));
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), num.begin(), num.end());
          }
          break;
      }
    }
    if (in.size() > max_len_) in.resize(max_len_);
    return in;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  void insert_word(Bytes& out, size_t at) {
    const auto& w = dictionary()[pick(dictionary().size())];
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(std::min(at, out.size())), w.begin(), w.end());
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string target = std::filesystem::path(argv[0]).filename().string();
  std::string artifact =
      std::getenv("ORDVENA_FUZZ_ARTIFACT") ? std::getenv("ORDVENA_FUZZ_ARTIFACT") : "crash-" + target + ".bin";
  std::snprintf(g_artifact, sizeof g_artifact, "%s", artifact.c_str());
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(write_current_input);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);

  if (argc > 1) {  // replay the given files
    for (int i = 1; i < argc; ++i) {
      std::fprintf(stderr, "fuzz driver: running %s\n", argv[i]);
      run_one(read_file(argv[i]));
    }
    return 0;
  }

  const long seconds = env_long("ORDVENA_FUZZ_SECONDS", 20);
  const long max_runs = env_long("ORDVENA_FUZZ_RUNS", 0);
  const auto seed = static_cast<uint64_t>(env_long("ORDVENA_FUZZ_SEED", 1));
  const auto max_len = static_cast<size_t>(std::max(1L, env_long("ORDVENA_FUZZ_MAX_LEN", 4096)));

  std::vector<Bytes> corpus;
  const char* corpus_dir = std::getenv("ORDVENA_FUZZ_CORPUS");
  if (corpus_dir && *corpus_dir && std::filesystem::is_directory(corpus_dir)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(corpus_dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());  // a fixed order keeps runs reproducible
    for (const auto& f : files) corpus.push_back(read_file(f));
  }

  Mutator mutator(seed, max_len);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long runs = 0;
  for (const auto& entry : corpus) {
    run_one(entry);
    ++runs;
  }
  run_one({});
  ++runs;
  while ((max_runs == 0 || runs < max_runs) && std::chrono::steady_clock::now() < deadline) {
    Bytes input = (!corpus.empty() && runs % 4 != 0)
                      ? mutator.mutate(corpus[static_cast<size_t>(runs) % corpus.size()], corpus)
                      : mutator.random_input();
    if (runs % 3 == 0 && !corpus.empty()) input = mutator.mutate(std::move(input), corpus);
    run_one(input);
    ++runs;
  }
  std::fprintf(stderr, "fuzz driver: %s: %ld inputs, seed %llu, %zu corpus entries, no failure\n", target.c_str(), runs,
               static_cast<unsigned long long>(seed), corpus.size());
  return 0;
}
