/*
 * Runs a small HTTP server on the loopback address that shows a folder of tiles in a browser.
 * RunView checks the options, the tile folder and the viewer's assets, opens the listening socket
 * and hands it to a Server, whose single-threaded poll loop does the rest. Each connection carries
 * one request: Serve collects the header, Answer or Error queues a response, and later passes send
 * it and close the socket. Closed connections stay in the list until Sweep removes them at the end
 * of a pass, because the loop matches poll results to connections by index. A signal or the
 * optional deadline ends the loop.
 */
#include "view.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "static_files.h"

namespace gridmesh::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
constexpr size_t kMaxRequestBytes = 8192;
// At this count Run stops polling the listener, so further clients wait in the kernel's queue
// until a connection is dropped.
constexpr size_t kMaxConnections = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kChunkBytes = 1 << 16;

// The handler does nothing but set this flag, of a type a signal handler may write; Run tests it
// before each pass.
volatile std::sig_atomic_t gStop = 0;
extern "C" void OnStopSignal(int) {
  gStop = 1;
}

struct ViewOptions {
  std::string folder;
  int port = 8080;
  double exitAfter = 0;  // seconds; 0: until interrupted
};

// The viewer's page and the node packages it imports: installed beside the
// executable (../share/gridmesh/viewer), else the source tree's.
std::optional<FileRoots> FindAssets(std::string& looked) {
  // Places are tried in order, the installed one first. If the executable's path can't be read,
  // only the source tree is tried. `looked` gathers the folders tried, for the caller's error
  // message.
  std::vector<std::pair<fs::path, fs::path>> places;
  std::error_code error;
  const fs::path exe = fs::canonical("/proc/self/exe", error);
  if (!error) {
    const fs::path installed = exe.parent_path() / GRIDMESH_VIEWER_INSTALL_RELATIVE;
    places.emplace_back(installed, installed / "node_modules");
  }
  places.emplace_back(GRIDMESH_VIEWER_SOURCE_DIR, GRIDMESH_NODE_MODULES_SOURCE_DIR);
  for (const auto& [viewer, modules] : places) {
    looked += (looked.empty() ? "" : ", ") + viewer.string();
    // One file of each part is probed, so a place that lacks a package is passed over for the next
    // one.
    if (!fs::is_regular_file(viewer / "index.html", error) ||
        !fs::is_regular_file(modules / "three/build/three.module.js", error) ||
        !fs::is_regular_file(modules / "3d-tiles-renderer/build/index.three.js", error)) {
      continue;
    }
    // ResolveTarget needs canonical roots. The tiles root stays empty here, and RunView fills it
    // in.
    return FileRoots{fs::canonical(viewer), fs::canonical(modules), {}};
  }
  return std::nullopt;
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// Holds plain descriptors with no destructor, so the vector can move entries about without closing
// anything. Server::Close releases them, and a socket of -1 marks an entry that Sweep may remove.
struct Connection {
  int socket = -1;
  int file = -1;  // the body still to send, from this descriptor
  off_t fileLeft = 0;
  std::string in;         // the request as read so far
  std::string out;        // bytes queued for the socket
  bool answered = false;  // the response is queued; close once it is sent
  Clock::time_point lastActive;
};

// Owns the listener and all connection descriptors, and closes them on destruction; hence no
// copying. Everything runs on the thread that calls Run, so there are no locks, and a blocking
// call in any handler would stall every client.
class Server {
 public:
  Server(FileRoots roots, int listener, int port)
      : roots_(std::move(roots)), listener_(listener), port_(port) {}
  ~Server() {
    for (Connection& c : connections_) Close(c);
    ::close(listener_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Run(std::optional<Clock::time_point> deadline) {
    while (!gStop) {
      const Clock::time_point now = Clock::now();
      if (deadline && now >= *deadline) return;
      // The list is rebuilt on each pass: the listener first if there is room, then one entry per
      // connection in the order of connections_. A connection waits for input until its response
      // is queued, then for room to send.
      std::vector<pollfd> fds;
      if (connections_.size() < kMaxConnections) fds.push_back({listener_, POLLIN, 0});
      for (const Connection& c : connections_) {
        fds.push_back({c.socket, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
      }
      // Waking at least once a second lets Sweep find idle connections, and lets a stop signal be
      // noticed that arrived just before poll began.
      int timeout = 1000;
      if (deadline) {
        // The cast rounds down, so 1 is added: with 0.4 ms left the timeout is 1 ms, not 0, which
        // would make the loop spin until the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
        timeout = static_cast<int>(std::min<long long>(timeout, left));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        std::fprintf(stderr, "gridmesh view: poll failed: %s\n", std::strerror(errno));
        return;
      }
      size_t at = 0;
      // The size is still what it was when the list was built, so this test tells whether slot 0
      // is the listener; at++ steps over it even if nobody is waiting. Accept appends at the end,
      // so the indexes below still match: with two old connections, slots 1 and 2 go to
      // connections 0 and 1, and the new one waits for the next pass.
      if (connections_.size() < kMaxConnections && (fds[at++].revents & POLLIN)) Accept();
      for (size_t i = 0; at < fds.size(); ++at, ++i) {
        if (fds[at].revents) Serve(connections_[i], fds[at].revents);
      }
      Sweep();
    }
  }

 private:
  // Takes one client per pass; poll reports the listener again if more are waiting. The socket is
  // non-blocking, so a slow client can't hold up the loop.
  void Accept() {
    const int s = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    connections_.push_back({s, -1, 0, {}, {}, false, Clock::now()});
  }

  // Does at most one receive or one send per call and leaves the rest to the next poll. Any event
  // counts as activity for the idle timeout.
  void Serve(Connection& c, short events) {
    c.lastActive = Clock::now();
    if (!c.answered) {
      char buffer[4096];
      const ssize_t n = ::recv(c.socket, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Zero means the peer has closed its side. EAGAIN and EINTR only mean to try again after
        // the next poll.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) Close(c);
        return;
      }
      c.in.append(buffer, static_cast<size_t>(n));
      const size_t end = c.in.find("\r\n\r\n");
      // `end` is the header's length without its blank line, so exactly 8192 bytes still pass.
      // Without a blank line `end` is npos, and the min below then measures what has arrived so
      // far.
      if (end != std::string::npos && end <= kMaxRequestBytes) {
        Answer(c, c.in.substr(0, end));
      } else if (std::min(end, c.in.size()) > kMaxRequestBytes) {
        Error(c, 431, "request header over 8 KiB", "");
      }
      return;
    }
    if (events & (POLLERR | POLLHUP)) return Close(c);
    // The file is read only once `out` is empty, so the response header goes first and at most 64
    // KiB of the body is held in memory. No more than fileLeft bytes are read, which keeps the
    // body to its Content-Length even if the file grows.
    if (c.out.empty() && c.file >= 0 && c.fileLeft > 0) {
      c.out.resize(static_cast<size_t>(std::min<off_t>(c.fileLeft, kChunkBytes)));
      const ssize_t n = ::read(c.file, c.out.data(), c.out.size());
      if (n <= 0) return Close(c);  // the file shrank while it was sent
      c.out.resize(static_cast<size_t>(n));
      c.fileLeft -= n;
    }
    // Without MSG_NOSIGNAL, a client that hangs up would raise SIGPIPE and end the process.
    const ssize_t sent = ::send(c.socket, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) Close(c);
      return;
    }
    // A send may take only part of the bytes; the remainder stays queued for the next pass.
    c.out.erase(0, static_cast<size_t>(sent));
    if (c.out.empty() && c.fileLeft == 0) Close(c);
  }

  // Parses the request line and the Host header and queues the response.
  void Answer(Connection& c, const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t space1 = line.find(' ');
    // Passing npos on avoids adding 1 to it, which would wrap to 0 and search from the start.
    const size_t space2 = line.find(' ', space1 == std::string::npos ? space1 : space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos ||
        line.compare(space2 + 1, 7, "HTTP/1.") != 0) {
      return Error(c, 400, "malformed request line", line);
    }
    const std::string method = line.substr(0, space1);
    const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
    if (method != "GET" && method != "HEAD") {
      return Error(c, 405, "only GET and HEAD are served", target, "Allow: GET, HEAD\r\n");
    }
    // A page on another site may send requests here through a name that
    // resolves to 127.0.0.1; only this server's own names are answered.
    if (const std::optional<std::string> host = Header(head, "host")) {
      // The port is part of the comparison: on port 8080, "localhost:8080" matches and
      // "localhost:9000" does not.
      const std::string port = ":" + std::to_string(port_);
      if (*host != "127.0.0.1" + port && *host != "localhost" + port) {
        return Error(c, 403, "unexpected Host " + *host, target);
      }
    }
    const Resolved resolved = ResolveTarget(roots_, target);
    if (resolved.status != 200) return Error(c, resolved.status, resolved.reason, target);
    const int file = ::open(resolved.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // Type and size are taken from the open descriptor, so they describe the very file that will
    // be sent, even if the name has been given to another file since ResolveTarget looked.
    if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (file >= 0) ::close(file);
      return Error(c, 404, "cannot open the file", target);
    }
    std::string extra;
    // Gzipped quantized-mesh tiles are sent as they lie, for the browser to inflate.
    unsigned char magic[2] = {};
    // pread leaves the file offset at 0, so the body still starts with these two bytes.
    if (resolved.file.extension() == ".terrain" && ::pread(file, magic, 2, 0) == 2 &&
        magic[0] == 0x1f && magic[1] == 0x8b) {
      extra = "Content-Encoding: gzip\r\n";
    }
    Queue(c, 200, ContentType(resolved.file), static_cast<size_t>(info.st_size), extra);
    // For GET the connection takes over the descriptor, and Close releases it. HEAD gets the same
    // header, Content-Length included, but no body.
    if (method == "GET") {
      c.file = file;
      c.fileLeft = info.st_size;
    } else {
      ::close(file);
    }
  }

  // `name` must be in lower case, since only the field's letters are lowered. The first match
  // wins. In "Host: localhost:8080" the first colon is at 4 and the value runs from 6 to 19, 14
  // characters, so the port's colon stays in it.
  static std::optional<std::string> Header(const std::string& head, const std::string& name) {
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      const size_t start = at + 2;
      at = head.find("\r\n", start);
      const std::string field = head.substr(start, at == std::string::npos ? at : at - start);
      const size_t colon = field.find(':');
      if (colon != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < colon; ++i) same &= std::tolower(field[i]) == name[i];
      if (!same) continue;
      const size_t value = field.find_first_not_of(" \t", colon + 1);
      const size_t last = field.find_last_not_of(" \t");
      return value == std::string::npos ? "" : field.substr(value, last - value + 1);
    }
    return std::nullopt;
  }

  // Replaces whatever was in `out` and marks the connection answered, which makes Run poll it for
  // sending. `extra` must be empty or whole header lines, each ending in CRLF.
  void Queue(Connection& c, int status, std::string_view type, size_t length,
             const std::string& extra) {
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
            "\r\nContent-Type: " + std::string(type) +
            "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n";
    c.answered = true;
  }

  void Error(Connection& c, int status, const std::string& reason, const std::string& target,
             const std::string& extra = "") {
    std::fprintf(stderr, "gridmesh view: %d %s: %s\n", status, target.c_str(), reason.c_str());
    const std::string body = std::to_string(status) + " " + StatusText(status) + "\n";
    Queue(c, status, "text/plain; charset=utf-8", body.size(), extra);
    // The method is read from the raw input, because Error can be called before the request line
    // has been parsed. A HEAD request must get no body.
    if (c.in.compare(0, 5, "HEAD ") != 0) c.out += body;
  }

  // Resetting both descriptors to -1 makes a second call harmless; otherwise it could close a
  // number the system has since given to another file.
  static void Close(Connection& c) {
    if (c.file >= 0) ::close(c.file);
    if (c.socket >= 0) ::close(c.socket);
    c.file = c.socket = -1;
  }

  // Drops closed connections and those idle too long.
  void Sweep() {
    const Clock::time_point now = Clock::now();
    for (Connection& c : connections_) {
      if (c.socket >= 0 && now - c.lastActive > kIdleTimeout) Close(c);
    }
    // Erasing shifts the later entries, so it has to wait until Run has gone through its poll
    // results.
    std::erase_if(connections_, [](const Connection& c) { return c.socket < 0; });
  }

  FileRoots roots_;
  int listener_;
  int port_;
  std::vector<Connection> connections_;
};

// A listening socket on 127.0.0.1:port (0: a free port), and the port it got.
std::optional<std::pair<int, int>> Listen(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  // Lets the server restart on the same port while connections of an earlier run linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 64) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // close may overwrite errno, and the caller prints it as the reason for the failure.
    const int saved = errno;
    ::close(s);
    errno = saved;
    return std::nullopt;
  }
  // getsockname has filled in the address, so for port 0 this is the port the system picked.
  return std::pair{s, static_cast<int>(ntohs(address.sin_port))};
}

}  // namespace

int RunView(int argc, char** argv) {
  ViewOptions options;
  CLI::App app(
      "gridmesh view: serves a folder of tiles (tileset.json, else tiles.json and its .glb "
      "files) on 127.0.0.1 with a page that shows it from above.",
      "gridmesh view");
  app.add_option("DIR", options.folder, "Folder written by gridmesh ... --tile N -o DIR/")
      ->required()
      ->type_name("DIR");
  // The range check means that Listen's cast to 16 bits loses nothing.
  app.add_option("--port", options.port, "Port on 127.0.0.1; 0 picks a free one")
      ->type_name("N")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  // Only positive values are accepted, so 0 remains the mark for no limit.
  app.add_option("--exit-after", options.exitAfter, "Stop serving after SECONDS (default: never)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so it must be caught first, or --help would be reported
    // as a bad option.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "gridmesh view: error: %s; see gridmesh view --help\n", e.what());
    return kExitBadInput;
  }

  std::error_code error;
  const fs::path folder = fs::canonical(options.folder, error);
  if (error || !fs::is_directory(folder)) {
    std::fprintf(stderr, "gridmesh view: error: %s is not a folder; give the folder of tiles\n",
                 options.folder.c_str());
    return kExitBadInput;
  }
  if (!fs::is_regular_file(folder / "tileset.json") &&
      !fs::is_regular_file(folder / "tiles.json")) {
    std::fprintf(stderr,
                 "gridmesh view: error: %s holds neither tileset.json nor tiles.json; write tiles "
                 "with gridmesh INPUT --tile N -o DIR/\n",
                 options.folder.c_str());
    return kExitBadInput;
  }
  std::string looked;
  std::optional<FileRoots> roots = FindAssets(looked);
  if (!roots) {
    std::fprintf(stderr,
                 "gridmesh view: error: the viewer's page or its node modules are missing (looked "
                 "in %s); reinstall gridmesh, or in the source tree run npm ci --prefix "
                 "tools/node\n",
                 looked.c_str());
    return kExitFailed;
  }
  roots->tiles = folder;
  const auto listening = Listen(options.port);
  if (!listening) {
    std::fprintf(stderr,
                 "gridmesh view: error: cannot listen on 127.0.0.1:%d (%s); choose another --port, "
                 "or --port 0 for a free one\n",
                 options.port, std::strerror(errno));
    return kExitFailed;
  }
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  std::optional<Clock::time_point> deadline;
  if (options.exitAfter > 0) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.exitAfter));
  }
  std::printf("gridmesh view: serving %s at http://127.0.0.1:%d/ (Ctrl-C stops)\n", folder.c_str(),
              listening->second);
  // Into a pipe or file, stdout is buffered in blocks; without the flush, a script waiting for the
  // address would see nothing while the server runs.
  std::fflush(stdout);
  // From here on the Server owns the listening socket and closes it when RunView returns.
  Server server(std::move(*roots), listening->first, listening->second);
  server.Run(deadline);
  return 0;
}

}  // namespace gridmesh::tools
