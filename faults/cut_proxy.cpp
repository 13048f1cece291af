/*
 * Relays TCP between clients and the database on one thread, which polls the listening socket, a
 * wake pipe and both sockets of each pair. Client bytes are gathered into whole MySQL packets so
 * that a command can be recognised, counted and cut partway, while server bytes go on as they
 * arrive. The public methods leave their requests in fields guarded by mu_, and the thread carries
 * them out. CutAll also wakes the thread and waits for it; the arming methods return at once.
 */
#include "cut_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace faults {
namespace {

constexpr uint8_t kComQuery = 0x03;
// What every connection asks first, once logged in.
constexpr std::string_view kSetupQuery = "SELECT @@max_allowed_packet";
// The health probe's one command after that.
constexpr std::string_view kProbeQuery = "DO 1";

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into a false return instead of a SIGPIPE, which would end the test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

CutProxy::CutProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // addr.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(wake_) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&CutProxy::Loop, this);
}

CutProxy::~CutProxy() {
  // Set before the wake byte, so that the woken loop sees it. The join must come before the
  // closing, since the thread uses the pairs and descriptors until it ends.
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  for (auto& p : pairs_) Close(p);
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void CutProxy::CutAll() {
  std::unique_lock lock(mu_);
  cut_all_ = true;
  (void)!write(wake_[1], "x", 1);
  // Waiting releases mu_, which Loop needs to close the pairs and clear the flag.
  done_.wait(lock, [this] { return !cut_all_; });
}

void CutProxy::CutNextAnswer(uint8_t command, size_t keep) {
  std::lock_guard lock(mu_);
  answer_command_ = command;
  answer_keep_ = keep;
}

void CutProxy::CutCommand(uint8_t command, bool every) {
  std::lock_guard lock(mu_);
  command_ = command;
  every_ = every;
}

void CutProxy::Heal() {
  std::lock_guard lock(mu_);
  answer_keep_ = 0;
  answer_command_ = -1;
  command_ = -1;
  every_ = false;
}

void CutProxy::Close(Pair& p) {
  if (p.client >= 0) close(p.client);
  if (p.server >= 0) close(p.server);
  p.client = p.server = -1;
}

bool CutProxy::ForwardClient(Pair& p) {
  std::string& in = p.from_client;
  size_t used = 0;
  // A packet is a 3-byte little-endian length, a sequence byte and the payload: 05 01 00 00
  // announces 261 bytes, so 265 must be buffered before it goes on.
  while (in.size() - used >= 4) {
    const auto* h = reinterpret_cast<const uint8_t*>(in.data() + used);
    const size_t size = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
    if (in.size() - used < 4 + size) break;
    if (h[3] == 0 && size > 0) {
      p.last_command = h[4];
      const std::string_view text(in.data() + used + 5, size - 1);
      const bool query = h[4] == kComQuery;
      // The setup query leaves `counted` false, so the next command decides; the probe's command
      // sets it without adding a dial.
      if (!p.counted && !(query && text == kSetupQuery)) {
        p.counted = true;
        if (!(query && text == kProbeQuery)) ++dials_;
      }
    }
    bool cut = false;
    {
      std::lock_guard lock(mu_);
      if (command_ >= 0 && h[3] == 0 && size > 0 && h[4] == command_) {
        cut = true;
        if (!every_) command_ = -1;
      }
    }
    // "DO 1" has a payload of 5, so a cut passes 4 + 2 = 6 of its 9 bytes, and the server is left
    // with a packet shorter than its header says.
    const size_t pass = cut ? 4 + size / 2 : 4 + size;
    if (!SendAll(p.server, in.data() + used, pass) || cut) {
      Close(p);
      return false;
    }
    used += pass;
  }
  in.erase(0, used);
  return true;
}

void CutProxy::Loop() {
  char buf[65536];
  while (!stop_) {
    {
      std::lock_guard lock(mu_);
      if (cut_all_) {
        for (auto& p : pairs_) Close(p);
        pairs_.clear();
        cut_all_ = false;
        done_.notify_all();
      }
    }
    // Pair i has its client at 2 + 2 * i and its server at 3 + 2 * i, so pairs_ must keep its
    // order and length until the scan below is over.
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto& p : pairs_) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[1].revents) (void)!read(wake_[0], buf, sizeof buf);
    for (size_t i = 0; i < pairs_.size(); ++i) {
      Pair& p = pairs_[i];
      if (p.client >= 0 && fds[2 + 2 * i].revents) {
        ssize_t n = recv(p.client, buf, sizeof buf, 0);
        if (n <= 0) {
          Close(p);
        } else {
          p.from_client.append(buf, static_cast<size_t>(n));
          ForwardClient(p);
        }
      }
      if (p.server >= 0 && fds[3 + 2 * i].revents) {
        ssize_t n = recv(p.server, buf, sizeof buf, 0);
        size_t keep = 0;
        {
          std::lock_guard lock(mu_);
          // The swap takes the cut and disarms it in one step under the lock.
          if (p.last_command == answer_command_) std::swap(keep, answer_keep_);
        }
        if (n <= 0) {
          Close(p);
        } else if (keep > 0) {
          SendAll(p.client, buf, std::min(keep, static_cast<size_t>(n)));
          Close(p);
        } else if (!SendAll(p.client, buf, static_cast<size_t>(n))) {
          Close(p);
        }
        if (n <= 0 && keep > 0) {
          std::lock_guard lock(mu_);
          answer_keep_ = keep;  // not used on this connection: still armed
        }
      }
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    if (fds[0].revents) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_port_);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      pairs_.push_back({client, server, {}});
    }
  }
}

}  // namespace faults
