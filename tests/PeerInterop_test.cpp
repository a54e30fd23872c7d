// Our peer wire against a real libtorrent seed (tests/interop/peerwire.cmake
// starts it and runs this test with its port in the environment): an
// outgoing connection through the connect pump, and an incoming one on our
// listen port. Handshake, bitfield, interest, unchoke and one block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Torrent.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "platform/net.h"
#include "test_util.h"

namespace {

// Runs two sessions over one network context and one torrent, first outgoing, then incoming. Each
// wait goes through Until, whose step sends with Drain and then receives, so both sides advance in
// a single thread. The first session must be disconnected and its piece dropped before the second
// begins, because the second looks for a live incoming peer and the connection count must end at
// zero. An empty environment variable counts as unset.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Sends what the queues hold, as far as the sockets take it, with the
// network thread's own send cycles.
void Drain(vk::NetContextRec& ctx) {
  // The send round is given no torrent, so each one is made current through the cursor, which is
  // put back afterwards.
  const auto saved = ctx.Torrents.Cursor;
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
    ctx.Torrents.Cursor = it;
    // The limit ends the loop when a socket takes no more; what is left waits for the next Drain.
    for (int pass = 0; pass < 256; ++pass) {
      const int64_t r = vk::PeerIO_SendRound(ctx);
      bool pending = false;
      // A queue on a peer without a connection does not count, as no socket could empty it.
      for (const vk::PeerRec& p : it->Peers.Items) pending = pending || (p.Conn && !p.SendQueue.empty());
      if (!pending || r < 0) break;
    }
  }
  ctx.Torrents.Cursor = saved;
  plat::Net_FlushQueued();  // as the network thread does after each pass
}

// Runs step until done() holds or 20 s pass.
bool Until(const std::function<void()>& step, const std::function<bool()>& done) {
  // The time is checked only between rounds, so a slow step can run past the end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Interop, PeerWireWithLibtorrent) {
  const char* dir = Env("VORLIK_PEERWIRE_DIR");
  const char* port = Env("VORLIK_PEERWIRE_PORT");
  const char* hash = Env("VORLIK_PEERWIRE_INFOHASH");
  if (!dir || !port || !hash) GTEST_SKIP() << "run by tests/interop/peerwire.cmake";
  ASSERT_TRUE(plat::Net_Init());
  ASSERT_TRUE(plat::Net_LoadEventFunctions());
  const int32_t piece_length = std::atoi(Env("VORLIK_PEERWIRE_PIECE_LENGTH"));
  const int64_t total = std::atoll(Env("VORLIK_PEERWIRE_TOTAL"));

  const vk::PeerEnvRec saved_env = vk::PeerEnv;
  vk::PeerEnv = {};
  const std::string id = "-vk1440-interop00001";
  for (int i = 0; i < 20; ++i) vk::NetShared.OwnPeerId[i] = uint8_t(id[i]);
  vk::NetShared.ConnectRequestList.clear();
  vk::NetShared.ConnectedList.clear();

  vk::NetContextRec ctx;
  ctx.Now = 100;
  ctx.Settings.MaxConnect = 200;
  ctx.Settings.MaxPeer = 40;
  ctx.Settings.PeerSettings.MaxPeer = 400;
  ctx.Settings.peer_MaxRequest = 20;
  ctx.Settings.peer_CurnConnect = 400;
  vk::NetTorrentRec& t = ctx.Torrents.Append();
  t.Key = hash;
  // Two hex digits make one byte: "1f" becomes 31. The text must hold 40 digits.
  for (int i = 0; i < 20; ++i) t.InfoHash[i] = uint8_t(std::stoi(std::string(hash + 2 * i, 2), nullptr, 16));
  t.State = vk::kStateDownloading;
  t.PieceLength = piece_length;
  t.TotalSize = total;
  t.SendChunk = 16384;
  const int32_t pieces = int32_t(t.Geometry().PieceCount());
  t.FilesInfo.PieceCount = pieces;
  t.FilesInfo.Map.HaveBits.assign(size_t((pieces + 7) / 8 + 1), 0);
  // Peer_ReceiveOutgoing gets only the pointer and no size, so do not shrink this without checking
  // how much it reads.
  std::vector<uint8_t> buffer(71680);

  // --- we connect to the seed ---
  vk::PeerRec& p = t.Peers.Append();
  p.IpText = "127.0.0.1";
  p.Ip = vk::Net_IpToLong(p.IpText);
  p.Port = uint16_t(std::atoi(port));
  p.Bitfield.assign(t.FilesInfo.Map.HaveBits.size(), 0);
  p.LastConnectTime = ctx.Now;
  vk::Peer_QueueConnect(ctx);
  ASSERT_EQ(vk::NetShared.ConnectRequestList.size(), 1u);
  ASSERT_TRUE(Until(
      [&] {
        // The pump gets only the time, not the context; the attach after it is what gives p its
        // connection, in the same round if the connect is already through.
        vk::Core_PumpOutgoingConnects(ctx.Now);
        vk::Peer_AttachCompletedConnects(ctx);
      },
      [&] { return p.Conn != 0 || p.FailedConnects > 0; }));
  ASSERT_NE(p.Conn, 0u) << "the connect failed";
  auto step = [&] {
    Drain(ctx);
    vk::Peer_ReceiveOutgoing(ctx, buffer.data());
  };
  ASSERT_TRUE(Until(step, [&] { return !p.Conn || (p.HandshakeDone && p.PeerHaveCount == pieces); }));
  ASSERT_NE(p.Conn, 0u);
  EXPECT_EQ(p.PeerIdText.substr(0, 3), "-LT");
  ASSERT_EQ(vk::Peer_SendSimpleMessage(ctx, vk::kMsgInterested), 1);
  // Sending the message and noting our interest are separate here, so the test does both.
  p.AmInterested = 1;
  // A peer does not serve requests while it chokes us, so the request has to wait for the unchoke.
  ASSERT_TRUE(Until(step, [&] { return !p.Conn || p.PeerChoking == 0; }));
  ASSERT_NE(p.Conn, 0u);

  // One block: the short last piece.
  vk::PieceInProgressRec& piece = t.PiecesInProgress.emplace_back();
  // The piece and its request are set up by hand, so that the arriving data finds a block whose
  // Requester is this connection. One block covers the whole piece, which holds only while the
  // last piece is no longer than a normal request.
  piece.PieceIndex = pieces - 1;
  piece.PieceSize = int32_t(t.Geometry().PieceSize(pieces - 1));
  piece.Buffer.reset(new uint8_t[size_t(piece.PieceSize)]());
  vk::BlockRec& block = piece.Blocks.emplace_back();
  block.Length = piece.PieceSize;
  block.Data = piece.Buffer.get();
  block.Requester = p.Conn;
  block.SentTime = ctx.Now;
  t.OutstandingRequests = 1;
  p.Outstanding = 1;
  // 17 bytes are the 4-byte length, the id and three 4-byte integers: index, begin and length.
  ASSERT_EQ(vk::Peer_QueueMessage(ctx, vk::Peer_BuildRequest(piece.PieceIndex, 0, block.Length), 17), 1);
  ASSERT_TRUE(Until(step, [&] { return !p.Conn || block.Received; }));
  ASSERT_NE(p.Conn, 0u);
  const int64_t start = t.Geometry().PieceStart(piece.PieceIndex);
  for (int32_t i = 0; i < piece.PieceSize; ++i)
    ASSERT_EQ(piece.Buffer[i], uint8_t(((start + i) * 7 + 3) & 0xFF)) << i;
  EXPECT_EQ(t.OutstandingRequests, 0);
  vk::Peer_Disconnect(ctx);
  // The references piece and block end here, along with the buffer.
  t.PiecesInProgress.clear();

  // --- the seed connects to our listen port ---
  plat::NetServer server = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
  ASSERT_NE(server, 0u);
  // The port is written only once the server listens, so whoever reads it can connect at once.
  ASSERT_TRUE(vktest::WriteFile(vktest::Join(vktest::HostPath(dir), "port.txt"),
                                std::to_string(plat::Server_Port(server))));
  auto serve = [&] {
    Drain(ctx);
    for (int i = 0; i < 4; ++i) {
      plat::NetServerEvent ev = plat::Server_Poll(server, 5);
      if (ev.kind == plat::NetServerEventKind::Closed) vk::Peer_OnServerDisconnect(ctx, ev.conn);
      if (ev.kind == plat::NetServerEventKind::Connect) vk::Peer_OnServerConnect(ctx, ev.conn);
      // Connects and closes are finished at this point; just data events go on to the receive.
      if (ev.kind != plat::NetServerEventKind::Data) continue;
      int64_t n = plat::Conn_Receive(ev.conn, buffer.data(), 65536);
      if (n > 0) vk::Peer_OnServerData(ev.conn, buffer.data(), n, ctx);
    }
  };
  auto incoming = [&]() -> vk::PeerRec* {
    // The peer list can still hold the record of the first session, so both a live connection and
    // the incoming kind are asked for.
    for (vk::PeerRec& q : t.Peers.Items)
      if (q.Conn && q.ConnKind == vk::kConnIncoming) return &q;
    return nullptr;
  };
  ASSERT_TRUE(Until(serve, [&] {
    vk::PeerRec* q = incoming();
    // Unlike in the first session, the test sends no interested message; AmInterested must come
    // from our own handling of the seed's pieces.
    return q && q->PeerHaveCount == pieces && q->AmInterested == 1 && q->PeerChoking == 0;
  })) << "no incoming peer that has every piece and unchokes us";
  EXPECT_EQ(incoming()->PeerIdText.substr(0, 3), "-LT");

  for (auto it = t.Peers.begin(); it != t.Peers.end(); ++it) {
    // Peer_Disconnect is given no peer and takes the current one, so the cursor visits each
    // record, even one that has no connection any more. The count below shows that none was
    // subtracted twice.
    t.Peers.Cursor = it;
    vk::Peer_Disconnect(ctx);
  }
  EXPECT_EQ(ctx.Connections, 0);
  plat::Server_Close(server);
  vk::PeerEnv = saved_env;
}

}  // namespace
