// Throughput of the comment filter alone: work file to output file through the POSIX file
// layer, on generated pages held in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "byte_search.h"
#include "comment_filter.h"
#include "platform/posix/posix_files.h"

namespace grelmota {
namespace {

// The console and keyboard of a run nobody watches: dots go nowhere, no key is ever pressed.
class QuietConsole final : public Console {
 public:
  // Both answers are fixed, so a benchmark started in a terminal and one writing to a pipe give
  // the code under test the same picture.
  bool outputIsConsole() override { return false; }
  bool inputIsConsole() override { return false; }
  int width() override { return 80; }
  int cursorColumn() override { return -1; }
  void write(std::string_view, TextKind) override {}
  void flush() override {}
  void emptyKeyboardBuffer() override {}
  void waitForKey() override {}
  void pauseBriefly() override {}
};

// Hands out its flag by reference, so the object must live as long as anyone holds that reference.
// Nothing here writes the flag, so it stays 0.
class StillKeyboard final : public Keyboard {
 public:
  const volatile std::sig_atomic_t& requestFlag() override { return flag_; }
  std::vector<KeyRequest> takeRequests() override { return {}; }
  void suspendWatch() override {}
  void resumeWatch() override {}

 private:
  volatile std::sig_atomic_t flag_ = 0;
};

class NoPrinter final : public Printer {
 public:
  void write(std::string_view) override {}
};

// Starts nothing: the environment is empty and an attempt to run the interpreter is reported as
// failed.
class NoProcesses final : public Processes {
 public:
  std::vector<std::string> environment() override { return {}; }
  std::string defaultInterpreter() override { return {}; }
  InterpreterRun runInterpreter(const std::string&, const std::string&) override {
    return {StartResult::failed};
  }
  std::string quoteFileName(const std::string& name) override { return name; }
};

// Reports the reservation as unavailable, so none is ever held and awaitRelease can return at
// once.
class NoReservation final : public FolderReservation {
 public:
  Reservation reserve() override { return Reservation::unavailable; }
  void awaitRelease() override {}
  void release() override {}
};

class BenchPlatform final : public Platform {
 public:
  Files& files() override { return files_; }
  Console& console() override { return console_; }
  Keyboard& keyboard() override { return keyboard_; }
  Printer& printer() override { return printer_; }
  Processes& processes() override { return processes_; }
  FolderReservation& folderReservation() override { return folder_; }

 private:
  PosixFiles files_;
  QuietConsole console_;
  StillKeyboard keyboard_;
  NoPrinter printer_;
  NoProcesses processes_;
  NoReservation folder_;
};

// Markup with comments making up about `commentShare` of the bytes.
std::string generatePage(std::size_t size, double commentShare, std::size_t maxComment) {
  // The fixed seed gives the same page for the same arguments in every run of one build. The
  // distributions are left to the standard library, so another library may give other bytes.
  std::mt19937_64 random(15052006);
  // The distribution requires maxComment to be at least 20.
  std::uniform_int_distribution<std::size_t> commentLength(20, maxComment);
  std::uniform_real_distribution<double> chance(0, 1);
  // The pieces hold near misses, such as a lone "->" or "<!", but no complete comment opener.
  static constexpr std::string_view markup[] = {
      "<p class=\"text\">Lorem ipsum dolor sit amet, consectetur -> adipiscing elit.</p>\r\n",
      "<div id=\"main\"><a href=\"/index.htm\">Start</a> - <b>news</b></div>\r\n",
      "<li>item &amp; more</li><!DOCTYPE-like text> < and > signs\r\n"};
  std::string page;
  // The last piece may overshoot size. With maxComment 400 the longest comment has 5 + 96 + 391 +
  // 4 = 496 bytes, so 512 spare bytes avoid a second allocation.
  page.reserve(size + 512);
  while (page.size() < size) {
    // This is the chance per piece, not per byte: a share of 0.05 gives 0.08 and 0.5 gives 0.8. A
    // draw is never below 0, so a share of 0 yields no comment at all.
    if (chance(random) < commentShare * 1.6) {
      const std::size_t length = commentLength(random);
      page += "<!-- ";
      while (page.size() % 97 != 0 && length > 9) page += static_cast<char>('a' + page.size() % 26);
      // The 9 stands for the delimiters with their blanks, 5 + 4 bytes: a drawn length of 20 gives
      // 11 times 'c', on top of the letters the loop before has added.
      page += std::string(length > 9 ? length - 9 : 1, 'c');
      page += " -->";
    } else {
      page += markup[random() % std::size(markup)];
    }
  }
  // Cuts to the exact size, which may fall in the middle of the last piece, even inside a comment.
  page.resize(size);
  return page;
}

void filterPage(benchmark::State& state, double commentShare, std::size_t maxComment) {
  // The process number keeps benchmarks running at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("grelmota-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The work file has a relative name, so the folder must be current before the file is written
  // and the filter runs. The current folder belongs to the whole process, hence the way back is
  // kept.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  const auto size = static_cast<std::size_t>(state.range(0));
  // The stream is a temporary: it is closed at the end of this statement, so the page is
  // completely written before the first timed pass.
  std::ofstream(std::string(kWorkFileName), std::ios::binary)
      << generatePage(size, commentShare, maxComment);

  BenchPlatform platform;
  RunServices services(platform);
  FilterTally tally;
  // Only this loop is timed. Each pass filters the same page, so the tally left at the end
  // describes one pass, not a sum.
  for (auto _ : state) {
    tally = runFilter(services);
    benchmark::DoNotOptimize(tally);
  }
  // From this the library derives the bytes_per_second counter that ThroughputReporter looks up.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["comments"] = static_cast<double>(tally.commentCount);
  // Leave the folder before deleting it. The library may call this function several times while it
  // settles the number of iterations, and the next call has to find a valid current folder.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
}

void typicalPage(benchmark::State& state) {
  filterPage(state, 0.05, 400);
}
void densePage(benchmark::State& state) {
  filterPage(state, 0.5, 40);
}
// With a share of 0 the length is never drawn; 20 merely satisfies the distribution's lower bound.
void pageWithoutComments(benchmark::State& state) {
  filterPage(state, 0, 20);
}

// The event scan alone, in memory, at each instruction set the processor has.
void scanEvents(benchmark::State& state, ScanLevel level, double commentShare,
                std::size_t maxComment) {
  // Must come before the timed loop; a skipped benchmark reports the message instead of a time.
  if (!setScanLevel(level)) {
    state.SkipWithError("the processor lacks this instruction set");
    return;
  }
  const std::string page =
      generatePage(static_cast<std::size_t>(state.range(0)), commentShare, maxComment);
  const auto* data = reinterpret_cast<const std::uint8_t*>(page.data());
  std::array<std::uint32_t, 512> events{};
  std::size_t total = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter shows the events of one page however many iterations run.
    total = 0;
    // The array takes 512 events, so a page may need several calls; each returns the position
    // where the next one resumes.
    for (std::size_t from = 3; from < page.size();) {
      std::size_t count = 0;
      from = findEvents(data, from, page.size(), events, count);
      total += count;
      benchmark::DoNotOptimize(events.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["events"] = static_cast<double>(total);
}

// BENCHMARK needs a function that takes only the state, so these wrappers fix the level. Share and
// comment length match densePage and typicalPage, which makes scan and whole filter comparable.
void scanDensePortable(benchmark::State& state) {
  scanEvents(state, ScanLevel::portable, 0.5, 40);
}
void scanDenseAvx2(benchmark::State& state) {
  scanEvents(state, ScanLevel::avx2, 0.5, 40);
}
void scanTypicalPortable(benchmark::State& state) {
  scanEvents(state, ScanLevel::portable, 0.05, 400);
}
void scanTypicalAvx2(benchmark::State& state) {
  scanEvents(state, ScanLevel::avx2, 0.05, 400);
}

// The argument arrives as state.range(0): 1 << 20 is 1 MiB for the scans, 4 << 20 is 4 MiB for the
// pages.
BENCHMARK(scanDensePortable)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(scanDenseAvx2)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(scanTypicalPortable)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(scanTypicalAvx2)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK(typicalPage)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(densePage)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(pageWithoutComments)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace grelmota

// The table of the library, then each page's throughput in MB/s (10^6 bytes a second).
class ThroughputReporter final : public benchmark::ConsoleReporter {
 public:
  // Called as results come in; the lines are collected here and printed by Finalize, so they stand
  // together below the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A skipped run never reached SetBytesProcessed and has no such counter, so it gets no line.
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes == run.counters.end()) continue;
      // The cast drops the fraction: 2 345 678 901 bytes a second are shown as 2345 MB/s.
      lines_.push_back(run.benchmark_name() + ": " +
                       std::to_string(static_cast<long>(bytes->second.value / 1e6)) + " MB/s");
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string& line : lines_) GetOutputStream() << line << "\n";
  }

 private:
  std::vector<std::string> lines_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
