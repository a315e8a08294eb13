// Two radio processes and the ether hub: a frame sent by one station arrives
// at the other with the signal figures the topology implies.
//
//   hub --listen 127.0.0.1:0 (link 1<->2, 110 dB)
//   probe 2: recv          -> READY ... RX <frame> -88.0 23.00
//   probe 1: send <frame>  -> TX <airtime> <elapsed>
#include <sys/prctl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A child process whose standard output is read line by line.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      for (const auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // The next line starting with `prefix`, or "" at the deadline.
  std::string lineStartingWith(const std::string& prefix, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char chunk[256];
      ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buf_.append(chunk, (size_t)n);
    }
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

TEST(TwoStationTest, FrameArrivesWithTheLinkFigures) {
  char dir[] = "/tmp/radio-two-station-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string topo = std::string(dir) + "/topology.json";
  std::ofstream(topo) << R"({"stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 500, "y": 0}],
                            "links": [{"a": 1, "b": 2, "loss_db": 110}]})";

  Child hub({HUB_PATH, "--listen", "127.0.0.1:0", "--topology", topo}, {});
  std::string ready = hub.lineStartingWith("brackle-ether: listening on ", 10000);
  ASSERT_FALSE(ready.empty());
  std::string ether = ready.substr(ready.rfind(' ') + 1);

  Child rx({PROBE_PATH, "recv", "15000"}, {"BRACKLE_NODE_ID=2", "BRACKLE_ETHER=" + ether});
  ASSERT_EQ(rx.lineStartingWith("READY", 10000), "READY");
  Child tx({PROBE_PATH, "send", "48656c6c6f"}, {"BRACKLE_NODE_ID=1", "BRACKLE_ETHER=" + ether});
  std::string sent = tx.lineStartingWith("TX ", 10000);
  ASSERT_FALSE(sent.empty());
  unsigned airtime = 0, elapsed = 0;
  ASSERT_EQ(sscanf(sent.c_str(), "TX %u %u", &airtime, &elapsed), 2);
  EXPECT_GE(elapsed, airtime);
  EXPECT_EQ(tx.wait(), 0);

  std::string got = rx.lineStartingWith("RX ", 10000);
  char hex[600] = {0};
  float rssi = 0, snr = 0;
  ASSERT_EQ(sscanf(got.c_str(), "RX %599s %f %f", hex, &rssi, &snr), 3) << got;
  EXPECT_STREQ(hex, "48656c6c6f");
  EXPECT_FLOAT_EQ(rssi, 22.0f - 110.0f);          // TX power minus the link loss
  EXPECT_NEAR(snr, -88.0f - (-111.0f), 0.25f);    // noise floor at 500 kHz, NF 6 dB
  EXPECT_EQ(rx.wait(), 0);

  std::remove(topo.c_str());
  rmdir(dir);
}

}  // namespace
