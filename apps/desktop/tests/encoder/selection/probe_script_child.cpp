// Stand-in probe children with scripted endings, for the runner's tests.
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

void line(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stall") {
    line(R"({"step":"open"})");
    line(R"({"step":"fidelity"})");
    line(R"({"step":"moving"})");
    for (;;) ::pause();
  }
  if (mode == "signal") {
    line(R"({"step":"open"})");
    ::kill(::getpid(), SIGKILL);
  }
  if (mode == "exit2") return 2;
  if (mode == "junk") {
    line("hello");
    line("{}");
    line(R"({"step":"Open"})");
    line(R"({"foo":1})");
    line(R"({"step":"rebitrate"})");
    line(R"({"measure":{"opened":true,"open_ms":7}})");
    line(R"({"step":"moving"})");
    for (;;) ::pause();  // killed by the runner once the measure is in
  }
  if (mode == "bad-measure") {
    line(R"({"step":"open"})");
    line(R"({"measure":{"encode_avg_ms":null}})");
    return 0;
  }
  if (mode == "not-utf8") {
    line(R"({"step":"open"})");
    line("\xff\xfe");
    line(R"({"measure":{}})");
    return 0;
  }
  if (mode == "grandchild") {
    // Leaves a process that keeps the output open after this one exits.
    line(R"({"step":"open"})");
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    return 3;
  }
  if (mode == "env") {
    // Reports in the measure what it inherited.
    std::printf(R"({"measure":{"opened":%s,"hardware":%s,"gpu_input":%s}})"
                "\n",
                std::getenv("TALVENOR_HW_ENCODER") ? "true" : "false",
                std::getenv("TALVENOR_ENCODE_PRIORITY") ? "true" : "false",
                std::getenv("TALVENOR_ENCODER_BACKEND") ? "true" : "false");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "priority") {
    // "opened" says whether it runs under the idle scheduling class, which
    // the parent sets just after the start: given 5 s to arrive.
    bool idle = false;
    for (int i = 0; i < 5000 && !idle; ++i) {
      idle = ::sched_getscheduler(0) == SCHED_IDLE;
      if (!idle) ::usleep(1000);
    }
    std::printf(R"({"measure":{"opened":%s}})"
                "\n",
                idle ? "true" : "false");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "work") {
    // Needs 20 ms of CPU, however long it waits for a core, then answers.
    timespec cpu{};
    do {
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    } while (cpu.tv_sec == 0 && cpu.tv_nsec < 20'000'000);
    line(R"({"measure":{"opened":true}})");
    return 0;
  }
  return 1;
}
