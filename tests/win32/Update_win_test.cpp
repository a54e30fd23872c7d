// The update check over WinINet against a loopback HTTP server of the test:
// the request line and user agent, and the outcome of a newer version, the
// same version, an unreadable reply and a line of 30 digits, in the
// interactive and the silent mode.
#include "gui/Update.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/Settings.h"
#include "gui/Commands.h"
#include "gui/model/Search.h"
#include "gui/model/UpdateCheck.h"
#include "platform/msgbox.h"
#include "platform/net.h"

namespace {
using namespace vk;

// Serves one reply to every request on 127.0.0.1 and keeps the requests.
class TinyHttp {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back for Port(). The thread starts last, when the socket already listens and the members
  // are constructed, so Serve can use them at once.
  TinyHttp() {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(s_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag goes up first, then closing the listening socket makes a blocked accept return
  // INVALID_SOCKET, which ends Serve. The join has to follow, since destroying a std::thread that
  // is still joinable terminates the process.
  ~TinyHttp() {
    stop_ = true;
    closesocket(s_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // Status and body change under one lock, so Serve cannot pair a new status with an old body. The
  // reply stays in force until the next call and answers both modes of a case.
  void Reply(const std::string& status, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_);
    status_ = status;
    body_ = body;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }

 private:
  // Handles one connection at a time: read the header, record it, answer, close.
  void Serve() {
    while (!stop_) {
      SOCKET c = accept(s_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string req;
      char buf[2048];
      // A header can arrive in several pieces, so reading goes on until the blank line that ends
      // it. A client that closes early ends the loop too, and what came so far is still recorded.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string status, body;
      {
        std::lock_guard<std::mutex> lock(m_);
        // Recorded before the reply goes out, so a client that has its answer finds its request
        // already in Requests().
        requests_.push_back(req);
        status = status_;
        body = body_;
      }
      // Content-Length is taken from the body, so an empty body is announced as 0 bytes and the
      // client does not wait for more.
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      send(c, reply.data(), static_cast<int>(reply.size()), 0);
      shutdown(c, SD_SEND);
      closesocket(c);
    }
  }
  SOCKET s_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string status_ = "200 OK", body_;
  std::vector<std::string> requests_;
};

TEST(UpdateCheckWin, RepliesOfALoopbackServer) {
  ASSERT_TRUE(plat::Net_Init());
  TinyHttp server;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.UpdateHost = "127.0.0.1:" + std::to_string(server.Port());
  }
  Gui_WireUpdateCheck();
  std::vector<std::string> opened;
  CommandsEnv.ShellOpen = [&](const std::string& target) { opened.push_back(target); };
  std::vector<std::string> boxes;
  // Each box is answered with Yes, which is what carries a newer version on to ShellOpen. The hook
  // and ShellOpen hold references to local vectors, so both are taken out again before the test
  // returns.
  plat::Ui_SetMessageBoxHook([&](const std::string& title, const std::string& text, unsigned) {
    EXPECT_EQ(title, "Vorlik 1.4.4 x64 проверка обновления");
    boxes.push_back(text);
    return int(plat::MBR_Yes);
  });
  const std::string failed = "Не удалось получить информацию об текущей версии";
  const struct {
    std::string status, body;
    std::vector<std::string> loud, silent;  // the boxes of each mode
  } cases[] = {
      {"200 OK", "1.4.5.0\r\nНовое в версии\r\n",
       {"Доступна новая версия программы - Vorlik 1.4.5.0\nПерейти на сайт для ее загрузки?"},
       {"Доступна новая версия программы - Vorlik 1.4.5.0\nПерейти на сайт для ее загрузки?"}},
      {"200 OK", "1.4.4.0", {"Вы используете текущую версию программы."}, {}},
      {"200 OK", "<html><body>Not here</body></html>", {failed}, {failed}},
      {"200 OK", "", {failed}, {failed}},
      {"404 Not Found", "", {failed}, {failed}},
      {"200 OK", std::string(30, '7'),
       {"Доступна новая версия программы - Vorlik " + std::string(30, '7') + "\nПерейти на сайт для ее загрузки?"},
       {"Доступна новая версия программы - Vorlik " + std::string(30, '7') + "\nПерейти на сайт для ее загрузки?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Reply(c.status, c.body);
    for (uint8_t silent : {0, 1}) {
      boxes.clear();
      Update_Check(silent);
      EXPECT_EQ(boxes, silent ? c.silent : c.loud) << int(silent);
    }
  }
  EXPECT_EQ(opened.size(), 4u);  // Yes on each newer version
  if (!opened.empty()) {
    EXPECT_EQ(opened[0], Search_ProgramSiteUrl());
  }
  const std::vector<std::string> requests = server.Requests();
  // Six cases in two modes make 12 checks with one request each; a retry or a skipped request
  // would change the count.
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /updinfo/CurrentVersion_Win_x86.txt HTTP/1.1");
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Vorlik/1.4.4\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);

  // Nobody listening: the error box, in the silent mode too.
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.UpdateHost = "127.0.0.1:1";
  }
  boxes.clear();
  Update_Check(1);
  EXPECT_EQ(boxes, std::vector<std::string>{failed});
  plat::Ui_SetMessageBoxHook(nullptr);
  CommandsEnv.ShellOpen = nullptr;
  UpdateEnv = UpdateEnvRec{};
}

}  // namespace
