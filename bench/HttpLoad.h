// HTTP load for the web benchmarks: one fetch to the end of the answer and the request rate of a
// number of clients fetching in loops.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Measure.h"
#include "support/HttpClient.h"

// Sends request to port on loopback, reads the answer to its end; returns the bytes received.
inline size_t fetch(int port, const std::string& request) {
  int fd = vz::test::connectLoopback(port);
  if (fd < 0) return 0;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  static thread_local std::vector<char> buf(1 << 20);
  size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

// Requests per second with clients concurrent loops of fetch for duration seconds.
inline double requestRate(int port, const std::string& request, int clients, double duration) {
  using Clock = std::chrono::steady_clock;
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  auto start = Clock::now();
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (fetch(port, request) > 0) {
          done++;
        } else {
          failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "%ld requests failed\n", failed.load());
  return static_cast<double>(done.load()) / s;
}
