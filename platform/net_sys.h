// What platform/net.cpp needs of a socket back end: the system calls alone
// (platform/posix/net.cpp, platform/win32/net.cpp). Not for use elsewhere.
//
// Every call returns its result and, on failure, leaves the system's error
// code in err (errno or WSAGetLastError); a call that succeeds sets err to 0.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace plat::net_sys {

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// The system's codes for the failures the portable layer reports itself.
extern const int kErrBadHandle;  // a closed or unknown handle
extern const int kErrInvalid;    // a bad argument
extern const int kErrMsgSize;    // a datagram longer than the buffer
extern const int kErrWouldBlock;

// Every system call of a back end counts itself here (Net_SystemCalls).
extern std::atomic<uint64_t> g_calls;
inline void Count() { g_calls.fetch_add(1, std::memory_order_relaxed); }

bool Startup(int& err);
bool LoadEventFunctions(int& err);
void Cleanup();
NetError Classify(int code);
std::string ErrorText(int code);
bool IsWouldBlock(int code);  // also a connect under way

// Addresses. Text is UTF-8 without 0 bytes.
uint32_t InetAddr(const std::string& text);
uint32_t ResolveName(const std::string& host, int& err);  // first IPv4 address, 0 when none
std::string HostByAddr(uint32_t addr);

Socket OpenTcp(int& err);
Socket OpenUdp(uint32_t local_addr, int& err);
// Bound to addr:port, listening, non-blocking.
Socket OpenListener(uint32_t addr, uint16_t port, int& err);
// The next waiting connection, made non-blocking; kNoSocket when none waits.
Socket Accept(Socket listener);
void Close(Socket s);
// Makes calls blocked on s return (s is about to be closed).
void Wake(Socket s);

bool SetNonBlocking(Socket s, bool on, int& err);
// 0 connected, -1 failed (err; err is a would-block code while under way).
int Connect(Socket s, uint32_t addr, uint16_t port, int& err);
// SO_ERROR of a connect that ended.
int PendingError(Socket s);

// Count taken, or -1.
int64_t Send(Socket s, const void* data, int64_t n, int& err);
int64_t SendV(Socket s, const NetSlice* slices, int count, int& err);
int64_t SendTo(Socket s, uint32_t addr, uint16_t port, const void* data, int64_t n, int& err);
// Count, 0 when the other side closed (TCP), or -1. With nonblocking set
// the socket is a non-blocking one, or (POSIX) the call is made so.
int64_t Recv(Socket s, void* buf, int64_t cap, bool nonblocking, int& err);
// One datagram, its sender; -1 with kErrMsgSize when it was longer than cap.
int64_t RecvFrom(Socket s, void* buf, int64_t cap, uint32_t& from_addr, uint16_t& from_port, int& err);
int64_t Available(Socket s, int& err);  // FIONREAD

// One end of a TCP connection: the far one (getpeername) or our own (getsockname).
bool EndAddr(Socket s, bool far_end, uint32_t& addr, uint16_t& port, int& err);
uint16_t LocalPort(Socket s, int& err);

struct PollItem {
  Socket s = kNoSocket;
  bool want_read = false, want_write = false;
  bool readable = false, writable = false;  // out; readable covers a close or an error
};
// One readiness query over n sockets: the count of ready ones, -1 on error.
int Poll(PollItem* items, size_t n, int timeout_ms, int& err);

}  // namespace plat::net_sys
