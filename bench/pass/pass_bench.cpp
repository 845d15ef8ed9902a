// The whole zipping pass on one message through the simulated client, timed
// side by side with Info-ZIP's zip -6 making the same archives.
//
//   pass_bench [--rounds N] [--ignore TEXT] FILE...
//
// Each round opens a compose window on a new message with FILE... attached,
// hooks the pass on the message's Send as the add-in does, and sends it; the
// time of the pass alone is taken inside the Send (its saves, archive jobs,
// checks, adds and deletes included; reading the files into the message and
// writing the sent message are the client's, not counted). Then `zip -6 -q -j`
// makes one archive per file the pass archives, one call per file as a user
// would. Rounds alternate the two, so drifts hit both alike. Prints medians,
// their ratio, the archives' total sizes and the peak resident sets (of this
// process, the client's copies of the message included, and of one zip run).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/com.h"
#include "platform/error.h"
#include "simhost/client.h"
#include "zipping/names.h"
#include "zipping/zip_attachments.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nelvik::Text;

constexpr char16_t kDefaultIgnore[] = u".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url";

class TimedPass : public win::ComObject<host::ItemEvents> {
 public:
  TimedPass(win::ComPtr<win::IDispatch> item, Text ignore, double* seconds)
      : item_(std::move(item)), ignore_(std::move(ignore)), seconds_(seconds) {}
  win::HRESULT Send(win::VARIANT_BOOL*) override {
    return win::ComBoundary([&] {
      auto start = Clock::now();
      nelvik::zipping::ZipAttachments(item_.get(), ignore_);
      *seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }

 private:
  win::ComPtr<win::IDispatch> item_;
  Text ignore_;
  double* seconds_;
};

// Runs argv, waits; returns false unless it exits with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t FolderBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.file_size();
  return n;
}

int Main(int argc, char** argv) {
  int rounds = 5;
  Text ignore = kDefaultIgnore;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ignore" && i + 1 < argc) {
      ignore = nelvik::FromUtf8(argv[++i]);
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: pass_bench [--rounds N] [--ignore TEXT] FILE...\n");
      return 2;
    } else {
      files.push_back(fs::absolute(a).string());
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: pass_bench [--rounds N] [--ignore TEXT] FILE...\n");
    return 2;
  }

  // The files the pass archives, by the pass's own test.
  std::vector<std::string> archived;
  uint64_t input_bytes = 0;
  for (const auto& f : files) {
    input_bytes += fs::file_size(f);
    Text ext = nelvik::zipping::ExtensionOf(nelvik::FromUtf8(fs::path(f).filename().string()));
    if (ext.empty() || ignore.find(ext) == Text::npos) archived.push_back(f);
  }

  const char* base = std::getenv("TMPDIR");
  std::string root_tmpl = std::string(base && *base ? base : "/tmp") + "/nelvik-pass-bench-XXXXXX";
  std::vector<char> root_buf(root_tmpl.begin(), root_tmpl.end());
  root_buf.push_back('\0');
  std::string root = mkdtemp(root_buf.data());
  std::string temp = root + "/tmp", zip_out = root + "/zip6";
  fs::create_directories(temp);
  setenv("TMPDIR", temp.c_str(), 1);

  nelvik::simhost::ClientOptions options;
  options.profile_dir = root + "/profile";
  options.outbox_dir = root + "/outbox";
  nelvik::simhost::Client client(options);

  std::vector<double> pass_s, zip_s;
  uint64_t pass_bytes = 0, zip_bytes = 0;
  size_t archives = 0;
  for (int r = 0; r < rounds; ++r) {
    double seconds = -1;
    nelvik::simhost::Window window =
        client.OpenMail({u"to@nelvik.invalid", u"Figures", u"See attached.", {}, files});
    auto sink = win::MakeCom<TimedPass>(window.item(), ignore, &seconds);
    win::DWORD cookie = 0;
    window.item().As<win::IEventSource>()->Advise(host::ItemEvents::iid, sink.get(), &cookie);
    // What leaves, read before the send closes the window.
    auto item = window.mail_item();
    nelvik::simhost::SendResult sent = client.Send(window);
    if (sent.status != nelvik::simhost::SendStatus::kSent || seconds < 0) {
      std::fprintf(stderr, "the send failed: %s\n", nelvik::ToUtf8(sent.error.description).c_str());
      fs::remove_all(root);
      return 1;
    }
    pass_s.push_back(seconds);
    pass_bytes = 0;
    archives = 0;
    for (const auto& a : nelvik::simhost::Client::AttachmentsOf(item.get()))
      if (nelvik::ToLowerAscii(a.name).ends_with(u".zip") &&
          std::find_if(files.begin(), files.end(), [&](const std::string& f) {
            return nelvik::FromUtf8(fs::path(f).filename().string()) == a.name;
          }) == files.end()) {
        pass_bytes += a.size();
        ++archives;
      }
    fs::remove(sent.eml_path);

    fs::remove_all(zip_out);
    fs::create_directories(zip_out);
    auto start = Clock::now();
    for (const auto& f : archived) {
      std::string out = zip_out + "/" + fs::path(f).stem().string() + ".zip";
      if (!Run({"zip", "-6", "-q", "-j", out, f})) {
        std::fprintf(stderr, "zip -6 failed on %s\n", f.c_str());
        fs::remove_all(root);
        return 1;
      }
    }
    zip_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    zip_bytes = FolderBytes(zip_out);
  }
  // zip's peak resident set, one file at a time, outside the timed rounds.
  long zip_peak_kb = 0;
  for (const auto& f : archived) {
    std::string peak = root + "/peak";
    std::string out = zip_out + "/peak.zip";
    if (Run({"/usr/bin/time", "-f", "%M", "-o", peak, "zip", "-6", "-q", "-j", out, f})) {
      if (std::FILE* in = std::fopen(peak.c_str(), "r")) {
        long kb = 0;
        if (std::fscanf(in, "%ld", &kb) == 1) zip_peak_kb = std::max(zip_peak_kb, kb);
        std::fclose(in);
      }
    }
    fs::remove(out);
  }
  fs::remove_all(root);

  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  double p = Median(pass_s), z = Median(zip_s);
  std::printf(
      "message: %zu files, %.1f MB; %zu archived (%zu archives attached); medians of %d rounds\n",
      files.size(), input_bytes / 1e6, archived.size(), archives, rounds);
  std::printf(
      "| pass s | zip -6 s | pass/zip -6 | pass archives MB | zip -6 MB | size ratio | peak "
      "pass+client MB | peak zip MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  std::printf("| %.3f | %.3f | %.3f | %.2f | %.2f | %.4f | %.1f | %.1f |\n", p, z, p / z,
              pass_bytes / 1e6, zip_bytes / 1e6, zip_bytes ? double(pass_bytes) / zip_bytes : 0.0,
              self.ru_maxrss / 1024.0, zip_peak_kb / 1024.0);
  std::printf("goal pass/zip -6 <= 0.6: %s\n", p / z <= 0.6 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (...) {
    nelvik::RuntimeError e = nelvik::CurrentError();
    std::fprintf(stderr, "error %d: %s\n", e.number(), nelvik::ToUtf8(e.description()).c_str());
    return 1;
  }
}
