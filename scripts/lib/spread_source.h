// Included ahead of the load client when it is built: each connection it opens leaves from its own
// loopback address (127.0.0.1, .2, ... up to VX_SOURCE_ADDRESSES), as separate analyzers would. The
// listener gives one address only a share of its connections, so sixteen connections from one
// address would measure that share, not the link.
#pragma once
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // the client asks for it, and this comes first
#endif
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

static int vx_spread_connect(int fd, const struct sockaddr* to, socklen_t len) {
  static int next = 0;
  const char* env = getenv("VX_SOURCE_ADDRESSES");
  int spread = env ? atoi(env) : 1;
  if (spread > 1 && to->sa_family == AF_INET) {
    int n = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) % spread;
    struct sockaddr_in from = {.sin_family = AF_INET, .sin_port = 0};
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + (unsigned)n);
    if (bind(fd, (struct sockaddr*)&from, sizeof from) != 0) return -1;
  }
  return connect(fd, to, len);
}
#define connect vx_spread_connect
