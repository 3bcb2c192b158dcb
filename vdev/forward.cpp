// vdev_forward: gives the host access to the virtual device's control ports.
//
//   vdev_forward --pid-file FILE --tcp PORT --udp PORT [--inner-tcp 5000] [--inner-udp 50000]
//                [--http PORT]
//
// Binds 127.0.0.1:PORT (TCP and UDP) on the host. Each TCP connection, and each
// UDP client address, gets a socket created inside the device's current network
// namespace (the pid in FILE is re-read for every new peer, because the device
// reboots into a new namespace) connected to 127.0.0.1:5000 / 50000 there.
// With --http, 127.0.0.1:PORT (TCP) leads to the device's web server on port 80.
// Writes "ready" on standard output once all ports are bound.
//
// Single-threaded on purpose: setns() changes only the calling thread, and the
// socket keeps the namespace it was created in, so the process switches into
// the device's namespace just for the socket() call and straight back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kUdpIdleSeconds = 300;  // a UDP client silent this long loses its inner socket
constexpr size_t kChunk = 65536;
constexpr uint16_t kInnerHttp = 80;  // the device's web server

std::string g_pid_file;
int g_host_ns = -1;
uint16_t g_inner_tcp = 5000;
uint16_t g_inner_udp = 50000;
int g_ep = -1;

int read_device_pid() {
  FILE* f = std::fopen(g_pid_file.c_str(), "r");
  if (!f) return -1;
  int pid = -1;
  if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
  std::fclose(f);
  return pid;
}

// A socket of the given type created in the network namespace of `pid`.
int device_socket(int pid, int type) {
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return -1;
  int fd = -1;
  if (setns(ns, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (setns(g_host_ns, CLONE_NEWNET) != 0) {
      std::perror("vdev_forward: cannot return to the host namespace");
      std::exit(1);
    }
  }
  close(ns);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Every epoll entry points at one of these.
struct Handler {
  virtual ~Handler() = default;
  virtual void on_event(int fd, uint32_t events) = 0;
};

void ep_set(int op, int fd, uint32_t events, Handler* h) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  epoll_ctl(g_ep, op, fd, &ev);
}

struct TcpLink;
std::vector<TcpLink*> g_dead;  // freed after the current batch of events

// One relayed TCP connection: side 0 the host client, side 1 the device.
struct TcpLink {
  struct Side : Handler {
    TcpLink* link = nullptr;
    int idx = 0;
    void on_event(int, uint32_t events) override { link->on_event(idx, events); }
    int fd = -1;
    std::string out;  // bytes waiting to be written to this side
    bool rd_eof = false;
    bool wr_shut = false;
    bool added = false;
  };
  Side s[2];
  bool connecting = true;
  bool dead = false;

  TcpLink(int client, int inner) {
    s[0].fd = client;
    s[1].fd = inner;
    for (int i = 0; i < 2; ++i) {
      s[i].link = this;
      s[i].idx = i;
    }
  }
  void kill() {
    if (!dead) g_dead.push_back(this);
    dead = true;
  }
  ~TcpLink() {
    for (auto& side : s) close(side.fd);
  }
  void update() {
    for (int i = 0; i < 2; ++i) {
      uint32_t ev = 0;
      if (connecting) {
        if (i == 1) ev = EPOLLOUT;
      } else {
        if (!s[i].rd_eof && s[1 - i].out.empty()) ev |= EPOLLIN;
        if (!s[i].out.empty()) ev |= EPOLLOUT;
      }
      ep_set(s[i].added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s[i].fd, ev, &s[i]);
      s[i].added = true;
    }
  }
  // Writes what is queued for side i; false on a fatal error.
  bool flush(int i) {
    Side& d = s[i];
    while (!d.out.empty()) {
      ssize_t w = send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      d.out.erase(0, size_t(w));
    }
    if (s[1 - i].rd_eof && !d.wr_shut) {
      shutdown(d.fd, SHUT_WR);
      d.wr_shut = true;
    }
    return true;
  }
  void on_event(int i, uint32_t events) {
    if (dead) return;
    if (connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s[1].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) { kill(); return; }
      connecting = false;
      update();
      return;
    }
    if (events & EPOLLOUT) {
      if (!flush(i)) { kill(); return; }
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char buf[kChunk];
      ssize_t n = read(s[i].fd, buf, sizeof buf);
      if (n > 0) {
        s[1 - i].out.append(buf, size_t(n));
        if (!flush(1 - i)) { kill(); return; }
      } else if (n == 0) {
        s[i].rd_eof = true;
        if (!flush(1 - i)) { kill(); return; }
      } else if (errno != EAGAIN && errno != EINTR) {
        kill();
        return;
      }
    }
    if (s[0].rd_eof && s[1].rd_eof && s[0].out.empty() && s[1].out.empty()) {
      kill();
      return;
    }
    update();
  }
};

struct TcpListener : Handler {
  int fd;
  uint16_t inner_port;
  TcpListener(int f, uint16_t inner) : fd(f), inner_port(inner) {}
  void on_event(int, uint32_t) override {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      int pid = read_device_pid();
      int inner = pid > 0 ? device_socket(pid, SOCK_STREAM) : -1;
      if (inner < 0) { close(c); continue; }  // device off: refuse the client
      sockaddr_in a = loopback(inner_port);
      if (connect(inner, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(inner);
        close(c);
        continue;
      }
      (new TcpLink(c, inner))->update();
    }
  }
};

struct UdpServer;

// The inner socket of one UDP client address.
struct UdpSession : Handler {
  UdpServer* server;
  sockaddr_in client;
  int fd;
  int pid;
  time_t last;
  UdpSession(UdpServer* s, const sockaddr_in& c, int f, int p)
      : server(s), client(c), fd(f), pid(p), last(time(nullptr)) {}
  ~UdpSession() override { close(fd); }
  void on_event(int, uint32_t) override;
};

struct UdpServer : Handler {
  int fd;
  std::map<uint64_t, std::unique_ptr<UdpSession>> sessions;
  std::vector<std::unique_ptr<UdpSession>> retired;  // freed after the current batch
  explicit UdpServer(int f) : fd(f) {}
  static uint64_t key(const sockaddr_in& a) {
    return (uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port;
  }
  void on_event(int, uint32_t) override {
    char buf[kChunk];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      int pid = read_device_pid();
      auto it = sessions.find(key(from));
      if (it != sessions.end() && it->second->pid != pid) {
        retired.push_back(std::move(it->second));  // the device rebooted: its namespace is gone
        sessions.erase(it);
        it = sessions.end();
      }
      if (it == sessions.end()) {
        int inner = pid > 0 ? device_socket(pid, SOCK_DGRAM) : -1;
        if (inner < 0) continue;
        sockaddr_in a = loopback(g_inner_udp);
        if (connect(inner, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(inner);
          continue;
        }
        auto s = std::make_unique<UdpSession>(this, from, inner, pid);
        ep_set(EPOLL_CTL_ADD, inner, EPOLLIN, s.get());
        it = sessions.emplace(key(from), std::move(s)).first;
      }
      it->second->last = time(nullptr);
      send(it->second->fd, buf, size_t(n), 0);
    }
  }
  void expire() {
    retired.clear();
    time_t now = time(nullptr);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (now - it->second->last > kUdpIdleSeconds) it = sessions.erase(it);
      else ++it;
    }
  }
};

void UdpSession::on_event(int, uint32_t) {
  char buf[kChunk];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return;  // EAGAIN, or ICMP refusals while the device's server is not up
    last = time(nullptr);
    sendto(server->fd, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
  }
}

int bind_host(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    std::fprintf(stderr, "vdev_forward: cannot bind 127.0.0.1:%u (%s): %s; choose another port\n",
                 port, type == SOCK_STREAM ? "tcp" : "udp", std::strerror(errno));
    std::exit(2);
  }
  return fd;
}

bool parse_port(const char* text, uint16_t* port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 1 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t tcp = 0, udp = 0, http = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    bool ok = true;
    if (opt == "--pid-file") g_pid_file = argv[i + 1];
    else if (opt == "--tcp") ok = parse_port(argv[i + 1], &tcp);
    else if (opt == "--udp") ok = parse_port(argv[i + 1], &udp);
    else if (opt == "--inner-tcp") ok = parse_port(argv[i + 1], &g_inner_tcp);
    else if (opt == "--inner-udp") ok = parse_port(argv[i + 1], &g_inner_udp);
    else if (opt == "--http") ok = parse_port(argv[i + 1], &http);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "vdev_forward: bad option %s %s\n", argv[i], argv[i + 1]);
      return 2;
    }
  }
  if (g_pid_file.empty() || !tcp || !udp || argc % 2 == 0) {
    std::fprintf(stderr, "usage: vdev_forward --pid-file FILE --tcp PORT --udp PORT\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with the launcher that started it
  signal(SIGPIPE, SIG_IGN);
  g_host_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  g_ep = epoll_create1(EPOLL_CLOEXEC);
  if (g_host_ns < 0 || g_ep < 0) {
    std::perror("vdev_forward");
    return 1;
  }
  TcpListener listener(bind_host(SOCK_STREAM, tcp), g_inner_tcp);
  std::unique_ptr<TcpListener> web;
  if (http) {
    web.reset(new TcpListener(bind_host(SOCK_STREAM, http), kInnerHttp));
    ep_set(EPOLL_CTL_ADD, web->fd, EPOLLIN, web.get());
  }
  UdpServer udp_server(bind_host(SOCK_DGRAM, udp));
  ep_set(EPOLL_CTL_ADD, listener.fd, EPOLLIN, &listener);
  ep_set(EPOLL_CTL_ADD, udp_server.fd, EPOLLIN, &udp_server);
  std::printf("ready\n");
  std::fflush(stdout);

  epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(g_ep, evs, 64, 10000);
    for (int i = 0; i < n; ++i) static_cast<Handler*>(evs[i].data.ptr)->on_event(0, evs[i].events);
    for (TcpLink* link : g_dead) delete link;
    g_dead.clear();
    udp_server.expire();
  }
}
