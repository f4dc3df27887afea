// The transfer stream at both ends, against words written by hand on a
// socket pair: what each end sends is read back byte for byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenx/brenx_server_init.h"
#include "tbs/status.h"
#include "zephfs/zephfs_sockutl.h"

namespace {

// Runs one end of the transfer on sv[0] while the test plays the peer on sv[1]. The sender sends a
// marker with the size and then the bytes, and the receiver answers DONE with a status; a receiver
// that is the client first sends READY, which a sending server waits for. The socket pair buffers
// what is written, so a test can write the peer's whole part ahead, run the transfer, and read the
// answer afterwards without a second thread. This works only while the data is small enough for
// the buffers.
const std::string ready_ok("\0\0\0\1\0\0\0\0", 8);
// An answer is two 32-bit words, high byte first: the kind, 1 for READY or 2 for DONE, and a
// status, 0 for success. The length is given because the text starts with a zero byte and would
// otherwise be taken as empty.
const std::string done_ok("\0\0\0\2\0\0\0\0", 8);
// Four marker bytes, then the file size as 64 bits, high byte first, here 5.
const std::string sync5("zfsy\0\0\0\0\0\0\0\5", 12);

// Gives each test its own folder and a connected socket pair, both removed afterwards. The
// transfer under test works on sv[0], and the helpers read and write as the peer on sv[1].
class Stream : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zephfs_sockutl_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    void TearDown() override {
        ::close(sv[0]);
        if (sv[1] >= 0) ::close(sv[1]);
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // The peer's side: sv[1].
    void peer_write(const std::string& s) {
        ASSERT_EQ(::write(sv[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Collects up to n bytes over as many reads as it takes, and returns fewer when the stream
    // ends or fails. It blocks if the other end stays open without sending enough, so n must match
    // what was sent.
    std::string peer_read(std::size_t n) {
        std::string s(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(sv[1], s.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        s.resize(got);
        return s;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Allocates, runs and frees one transfer of the target file. A failed allocation comes back as
    // the result just like a failed run. The socket outlives the transfer, so a test can read the
    // answer afterwards or run another transfer on the same pair.
    tbs_status_t run(int client, int direction, std::uint64_t size, std::uint32_t mode = 0644) {
        zephfs_sockutl_xfer* x = nullptr;
        tbs_status_t st = zephfs_sockutl_xfer_allocate(sv[0], target().c_str(), 0, client,
                                                       direction, size, mode, 0, &x);
        if (st != 0) return st;
        std::uint64_t bytes = 0;
        st = zephfs_sockutl_xfer_run(x, 2000, &bytes);
        zephfs_sockutl_xfer_free(x);
        return st;
    }
    std::string target() const { return dir + "/target"; }
    std::string dir;
    int sv[2] = {-1, -1};
};

TEST_F(Stream, ServerReceivesAndAnswersDone) {
    peer_write(sync5 + "hello");
    // The file gets the mode it was sent with, less the umask.
    const mode_t old = ::umask(026);
    // The status is kept and checked only after the umask is put back, so a failed ASSERT cannot
    // leave the changed umask to other tests.
    const tbs_status_t st_run = run(0, ZEPHFS_XFER_RECEIVE, 5, 0666);
    ::umask(old);
    ASSERT_EQ(st_run, 0);
    EXPECT_EQ(peer_read(8), done_ok);
    EXPECT_EQ(slurp(target()), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    // 0666 without the bits of the umask 026 gives 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(Stream, ClientReceiverSpeaksFirst) {
    zephfs_sockutl_xfer* x = nullptr;
    ASSERT_EQ(zephfs_sockutl_xfer_allocate(sv[0], target().c_str(), 0, 1, ZEPHFS_XFER_RECEIVE, 5,
                                           0644, 0, &x),
              0);
    int event = 0;
    // Starts at 9 so that the 0 expected below must have been written by the call.
    std::uint64_t bytes = 9;
    // One step without waiting: READY goes out, and as the peer has sent nothing yet, the call
    // returns success and asks to be called again when the socket can be read.
    ASSERT_EQ(zephfs_sockutl_recvfile_nonblock(x, &event, &bytes), 0);
    EXPECT_EQ(event, ZEPHFS_EV_READ);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(peer_read(8), ready_ok);
    peer_write(sync5 + "world");
    // Carries on from the step above, so the transfer keeps its place between calls and READY is
    // not sent a second time.
    ASSERT_EQ(zephfs_sockutl_xfer_run(x, 2000, &bytes), 0);
    EXPECT_EQ(bytes, 5u);
    int state = 0;
    ASSERT_EQ(zephfs_sockutl_xfer_get_state(x, &state, &bytes), 0);
    EXPECT_EQ(state, ZEPHFS_EV_DONE);
    zephfs_sockutl_xfer_free(x);
    EXPECT_EQ(peer_read(8), done_ok);
    EXPECT_EQ(slurp(target()), "world");
}

// A target whose name is as long as a name may be is received all the same:
// the file beside it takes a shorter name.
TEST_F(Stream, TargetOfTheLongestNameIsReceived) {
    // With the name already NAME_MAX long, a temporary name made by adding to it would be refused
    // by the file system.
    const std::string longest = dir + "/" + std::string(NAME_MAX, 'n');
    peer_write(sync5 + "hello");
    zephfs_sockutl_xfer* x = nullptr;
    ASSERT_EQ(zephfs_sockutl_xfer_allocate(sv[0], longest.c_str(), 0, 0, ZEPHFS_XFER_RECEIVE, 5,
                                           0644, 0, &x),
              0);
    std::uint64_t bytes = 0;
    EXPECT_EQ(zephfs_sockutl_xfer_run(x, 2000, &bytes), 0);
    zephfs_sockutl_xfer_free(x);
    EXPECT_EQ(peer_read(8), done_ok);
    EXPECT_EQ(slurp(longest), "hello");
    EXPECT_EQ(names(), std::vector<std::string>{std::string(NAME_MAX, 'n')});
}

TEST_F(Stream, ServerSenderWaitsForReady) {
    std::ofstream(target()) << "hello";
    // Both answers wait in the buffer: the sender takes READY before it sends anything, and DONE
    // after the last byte.
    peer_write(ready_ok + done_ok);
    ASSERT_EQ(run(0, ZEPHFS_XFER_SEND, 5), 0);
    EXPECT_EQ(peer_read(17), sync5 + "hello");
}

TEST_F(Stream, ClientSenderStartsWithSync) {
    // The file is longer than the 5 bytes announced, and only those 5 may go out after the 12-byte
    // header, 17 bytes in all.
    std::ofstream(target()) << "hello, longer than told";
    // No READY is written, since a sending client does not wait for one. If it did, it would meet
    // DONE in its place.
    peer_write(done_ok);
    ASSERT_EQ(run(1, ZEPHFS_XFER_SEND, 5), 0);
    EXPECT_EQ(peer_read(17), sync5 + "hello");
}

TEST_F(Stream, SenderTakesTheReceiversStatus) {
    std::ofstream(target()) << "hello";
    // The status word is 0x0427 = 1063, which the sender returns as its own result although it
    // sent the whole file.
    peer_write(std::string("\0\0\0\2\0\0\4\x27", 8));  // DONE with 1063
    EXPECT_EQ(run(1, ZEPHFS_XFER_SEND, 5), TBS_ST_EACCES);
    // 0x042e = 1070, this time in the answer that comes before the data, so the sending server
    // stops there.
    peer_write(std::string("\0\0\0\1\0\0\4\x2e", 8));  // READY with 1070
    EXPECT_EQ(run(0, ZEPHFS_XFER_SEND, 5), TBS_ST_ENOTDIR);
    ::testing::internal::CaptureStderr();
    peer_write(std::string("\0\0\0\7\0\0\0\0", 8));
    EXPECT_EQ(run(0, ZEPHFS_XFER_SEND, 5), TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unexpected ACK 7 (1 expected)"),
              std::string::npos);
    // A peer that goes away before DONE.
    ::testing::internal::CaptureStderr();
    ::shutdown(sv[1], SHUT_WR);
    // Only the peer's writing side was shut down, so the data can still be sent and it is the wait
    // for DONE that meets the end of the stream.
    EXPECT_EQ(run(1, ZEPHFS_XFER_SEND, 5), TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Did not receive ACK"),
              std::string::npos);
}

// A receiver that meets a cut stream, another size or a bad marker keeps
// the target as it was and leaves nothing beside it.
TEST_F(Stream, ReceiverRefusesAndLeavesNothing) {
    struct row {
        std::string stream;
        const char* message;
    };
    // In turn: 3 of the 5 bytes announced arrive; the announced size is 6, not 5; the last marker
    // byte is wrong; the stream ends inside the marker; and the size is 2^32 + 5 = 4294967301,
    // whose low 32 bits are the expected 5, so a comparison in 32 bits would let it through.
    for (const row& r :
         {row{sync5 + "hel", "Unexpected file size 3 for "},
          row{std::string("zfsy\0\0\0\0\0\0\0\6", 12) + "hello!", "Unexpected file size 6 for "},
          row{std::string("zfsx\0\0\0\0\0\0\0\5", 12) + "hello", "bad synchronization marker"},
          row{"zfs", "Did not receive the synchronization marker"},
          row{std::string("zfsy\0\0\0\1\0\0\0\5", 12), "Unexpected file size 4294967301"}}) {
        SCOPED_TRACE(r.message);
        std::ofstream(target()) << "older";
        ::close(sv[1]);
        ::close(sv[0]);
        // Each row ends its stream by shutting down the peer's writing side, which cannot be
        // undone, so the next row needs a new pair.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_write(r.stream);
        ::shutdown(sv[1], SHUT_WR);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(0, ZEPHFS_XFER_RECEIVE, 5), TBS_ST_ERROR);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(slurp(target()), "older");
        EXPECT_EQ(names(), std::vector<std::string>{"target"});
    }
}

// A server that cannot make the file still takes the stream and answers
// DONE with the reason; a client tells it in READY.
TEST_F(Stream, ReceiverThatCannotWriteTellsWhy) {
    const std::string inside = dir + "/no_dir/target";
    zephfs_sockutl_xfer* x = nullptr;
    // The word next stands for whatever follows the file on the same connection, and it must still
    // be unread after the transfer.
    peer_write(sync5 + "hello" + "next");
    ASSERT_EQ(zephfs_sockutl_xfer_allocate(sv[0], inside.c_str(), 0, 0, ZEPHFS_XFER_RECEIVE, 5,
                                           0644, 0, &x),
              0);
    std::uint64_t bytes = 0;
    // The missing folder does not end the transfer early. The five bytes are still read, which
    // keeps the connection in step for a sender that has already sent them.
    EXPECT_EQ(zephfs_sockutl_xfer_run(x, 2000, &bytes), TBS_ST_ENOENT);
    zephfs_sockutl_xfer_free(x);
    EXPECT_EQ(peer_read(8), std::string("\0\0\0\2\0\0\4\x1c", 8));  // DONE with 1052
    // The file's bytes were taken, and no more.
    char rest[4];
    // Reads from the transfer's own end of the pair, to see what it left there.
    ASSERT_EQ(::recv(sv[0], rest, sizeof rest, 0), 4);
    EXPECT_EQ(std::string(rest, 4), "next");
    // The same target for a receiving client, which speaks first and so can refuse before any data
    // is sent. The peer writes nothing this time.
    ASSERT_EQ(zephfs_sockutl_xfer_allocate(sv[0], inside.c_str(), 0, 1, ZEPHFS_XFER_RECEIVE, 5,
                                           0644, 0, &x),
              0);
    EXPECT_EQ(zephfs_sockutl_xfer_run(x, 2000, &bytes), TBS_ST_ENOENT);
    zephfs_sockutl_xfer_free(x);
    EXPECT_EQ(peer_read(8), std::string("\0\0\0\1\0\0\4\x1c", 8));  // READY with 1052
}

TEST_F(Stream, BadArgumentsAndAWaitThatTimesOut) {
    // Not null at the start, so the check after the first refusal shows that the call cleared it.
    zephfs_sockutl_xfer* x = reinterpret_cast<zephfs_sockutl_xfer*>(1);
    EXPECT_EQ(zephfs_sockutl_xfer_allocate(-1, "p", 0, 0, 0, 0, 0, 0, &x), TBS_ST_EINVAL);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(zephfs_sockutl_xfer_allocate(sv[0], "", 0, 0, 0, 0, 0, 0, &x), TBS_ST_EINVAL);
    EXPECT_EQ(zephfs_sockutl_xfer_allocate(sv[0], "p", 0, 0, 7, 0, 0, 0, &x), TBS_ST_EINVAL);
    // A sender needs its file to exist when the transfer is allocated. The receiver below is
    // allocated without a target file.
    EXPECT_EQ(zephfs_sockutl_xfer_allocate(sv[0], (dir + "/none").c_str(), 0, 0, ZEPHFS_XFER_SEND,
                                           0, 0, 0, &x),
              TBS_ST_ENOENT);
    ASSERT_EQ(zephfs_sockutl_xfer_allocate(sv[0], target().c_str(), 0, 0, ZEPHFS_XFER_RECEIVE, 5,
                                           0644, 0, &x),
              0);
    int event = 0;
    // A transfer made for receiving is refused by the sending call, and can still be run
    // afterwards.
    EXPECT_EQ(zephfs_sockutl_sendfile_nonblock(x, &event, nullptr), TBS_ST_EINVAL);
    std::uint64_t bytes = 0;
    // The peer has written nothing, so the run can only wait until its limit of 50 is over.
    EXPECT_EQ(zephfs_sockutl_xfer_run(x, 50, &bytes), TBS_ST_TIMEOUT);
    zephfs_sockutl_xfer_free(x);
    // Neither the target nor a partial file is left after a receive that timed out.
    EXPECT_TRUE(names().empty());
    zephfs_sockutl_xfer_free(nullptr);
}

// A server's own listening socket takes a connection and accepts it.
TEST(SockutlListen, ListensAndAccepts) {
    brenx_socket_desc table[2];
    // The flags start at 7, so the 0 expected below shows that the call wrote them.
    int count = 0, flags = 7;
    ASSERT_EQ(zephfs_sockutl_listen(table, 2, &count, &flags), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(table[0].protocol, 2);
    EXPECT_NE(ntohs(table[0].addr.in4.sin_port), 0);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = table[0].addr.in4;
    // The port is taken from the table, and the address is set to loopback so that the test
    // connects to its own machine whatever address the socket was bound to.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection in the listening queue, so connect returns before accept
    // is called and one thread is enough.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_storage peer{};
    unsigned int len = sizeof peer;
    const int a = zephfs_sockutl_accept(table[0].fd, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(a, 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
    EXPECT_EQ(zephfs_sockutl_close(a), 0);
    ::close(c);
    EXPECT_EQ(zephfs_sockutl_close(table[0].fd), 0);
    ::testing::internal::CaptureStderr();
    // A bad descriptor gives -1 and a message on stderr.
    EXPECT_EQ(zephfs_sockutl_close(-1), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Cannot close socket"),
              std::string::npos);
    EXPECT_EQ(zephfs_sockutl_listen(nullptr, 2, &count, &flags), TBS_ST_EINVAL);
}

}  // namespace
