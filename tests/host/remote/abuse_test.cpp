// A test client that breaks every rule of the protocol against a real
// daemon process, while a well-behaved client (the ostrel sink in a real
// ombrix --remote) keeps being served: the daemon ends each offender with
// one line, stays up, and its live counts return to where they were.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "kel/param/audio/raw-utils.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"
#include "ombrix/stream.h"
#include "remote/protocol.h"

using namespace ox::remote;
using remotetest::count_of;
using remotetest::number_before;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;

namespace {

// One raw connection to the daemon.
struct raw_client {
    int fd = -1;
    direction reads = direction::to_client; // a fake daemon reads a client's messages
    // Takes over the descriptor, which the destructor closes. With -1 the object starts
    // unconnected and fd is filled in later.
    explicit raw_client(int taken) : fd(taken) {}
    // If the connection fails, fd is left at -1 and nothing is thrown, so a test has to check it
    // where it matters. The path with its NUL must fit in sun_path.
    explicit raw_client(const std::string &path) {
        // SOCK_SEQPACKET keeps packet boundaries: one send arrives as one receive, so a message
        // needs no framing of its own, and a test can send one that is cut or too long as a unit.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_client() {
        if (fd >= 0) close(fd);
    }
    // Sends one packet and returns 0 or a negative errno. The kernel gives the receiver its own
    // duplicates of the descriptors, so the caller still owns those it passed and has to close
    // them.
    int send_bytes(const void *data, size_t size, const int *fds = nullptr, int n_fds = 0) {
        iovec iov{const_cast<void *>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for eight descriptors, where the most a test sends is six. The alignment is needed
        // because the buffer is accessed as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        if (n_fds > 0) {
            msg.msg_control = control;
            // The two lengths differ by padding. With a 16-byte header and three descriptors,
            // CMSG_SPACE gives 32 for the buffer and CMSG_LEN gives 28 for the message, and the
            // receiver works out the number of descriptors from the latter.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(n_fds));
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(n_fds));
            memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(n_fds));
        }
        // Many tests write to a connection the daemon may just have closed. Without MSG_NOSIGNAL
        // that would raise SIGPIPE and end the test process instead of returning an error.
        return sendmsg(fd, &msg, MSG_NOSIGNAL) < 0 ? -errno : 0;
    }
    int send(builder &b, const int *fds = nullptr, int n_fds = 0) {
        // A negative size means the builder could not complete the message. It is handed back as
        // the error and nothing is sent.
        int size = b.finish();
        return size < 0 ? size : send_bytes(b.data(), size_t(size), fds, n_fds);
    }
    // Does not wait for the answer, so the daemon's welcome stays queued. Callers either read it
    // with wait_for or let ended() skip it.
    void hello(int32_t version = protocol_version) {
        builder b(OP_HELLO);
        b.add_int(version).add_int(int32_t(getpid())).add_string("abuse");
        send(b);
    }
    // The next message of the daemon (its descriptors closed): its Id, 0
    // when the daemon closed the connection, -1 when nothing came.
    int next(message *m = nullptr, std::string *text = nullptr, int ms = 3000) {
        // Besides the results named above, -2 stands for a packet that does not decode as a
        // message of the direction in `reads`.
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0) return -1;
        // Allocated as 64-bit words to have the message aligned to 8 bytes. The two extra words
        // cover the rounding of the division and the 8 bytes by which the receive length exceeds
        // max_message, so a message that is slightly too long is seen as such.
        auto buf = std::make_unique<uint64_t[]>(max_message / 8 + 2);
        iovec iov{buf.get(), max_message + 8};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        // a failed receive (the daemon reset the connection) leaves the
        // control buffer unread: no descriptors to walk
        if (n < 0) return 0;
        // The descriptors are closed as they are found and only their number goes to decode, so a
        // test can read messages that carry memory or events without leaking any.
        uint32_t n_fds = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // The length without the header, in units of a descriptor: 28 - 16 = 12 bytes are
            // three of them.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t k = 0; k < count; k++) {
                int got;
                memcpy(&got, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                close(got);
                n_fds++;
            }
        }
        if (n <= 0) return 0;
        message local;
        // Callers that want just the Id pass no message, and a local one takes the decoded fields.
        message *out = m ? m : &local;
        uint32_t version;
        const char *why;
        if (decode(buf.get(), size_t(n), n_fds, reads, out, &version, &why) != 0) return -2;
        // Taken before returning, while the receive buffer is still alive.
        if (text != nullptr && out->op == OP_ERROR) *text = out->s(3);
        return int(out->op);
    }
    // Whether the daemon ends the connection (skipping what it sends first).
    bool ended() {
        // The bound stops the loop if the daemon goes on sending without end. Silence for the time
        // next() waits, three seconds, counts as a connection that was not ended.
        for (int k = 0; k < 5000; k++) {
            int r = next();
            if (r == 0) return true;
            if (r == -1) return false;
        }
        return false;
    }
};

// An offer of a raw audio format, built with kel.
struct offer {
    // The pod is built inside this buffer and `pod` points into it, so an offer must outlive its
    // use and must not be copied: the copy's pointer would still lead to the first object's
    // buffer.
    uint8_t buf[1024];
    const kel_pod *pod = nullptr;
    offer(uint32_t format, uint32_t rate, uint32_t channels) {
        kel_pod_builder b;
        kel_pod_builder_init(&b, buf, sizeof(buf));
        kel_audio_info_raw info{};
        info.format = format;
        info.rate = rate;
        info.channels = channels;
        info.flags = KEL_AUDIO_FLAG_NO_POSITION;
        pod = kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info);
    }
};

// The client picks the Id itself, and it is valid on its own connection only, so several clients
// can each have a node 1. No answer is awaited here.
void create(raw_client &c, int32_t id) {
    auto b = std::make_unique<builder>(OP_NODE_CREATE);
    b->add_int(id).add_string("abuse").begin_props().add_prop("node.name", "abuse").end_props();
    c.send(*b);
}

// The node must have been created on the same connection first. As packets keep their order, the
// create message can be sent right before this one.
void connect_node(raw_client &c, int32_t id, const offer &o) {
    builder b(OP_NODE_CONNECT);
    b.add_int(id)
        .add_int(KEL_DIRECTION_INPUT)
        .add_int(-1)
        .add_int(OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS)
        .add_pod(o.pod);
    c.send(b);
}

// Waits for a message of `op` (or an error), skipping others.
int wait_for(raw_client &c, uint32_t op, std::string *error_text = nullptr) {
    for (int k = 0; k < 100; k++) {
        // An error also ends the wait, as do 0, -1 and -2, so callers compare the result with the
        // message they want and see at once what came in its place.
        int r = c.next(nullptr, error_text);
        if (r == int(op) || r == int(OP_ERROR) || r <= 0) return r;
    }
    return -1;
}

} // namespace

TEST(DaemonAbuse, MisbehavingClientsAreEndedWhileAGoodOneIsServed) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}, "3"));
    ASSERT_TRUE(serving());
    process good;
    ASSERT_TRUE(good.start({"--remote", "ombrix-0", OSTREL_SINK_PATH, ""}));
    // The sink has to be linked before the counts are read, or its records would be missing from
    // the baseline and look like leftovers at the end.
    ASSERT_TRUE(good.wait_text(" linked to "));
    ox_remote_stats base{};
    ASSERT_EQ(ox_remote_get_stats("ombrix-0", &base), 0);
    const std::string path = dir.socket();
    // The number of lines the daemon must have written about broken rules. Offenders that are
    // refused for reaching a limit are not added, since their text is not among those counted.
    size_t ended = 0;

    struct breakage {
        const char *what;
        void (*apply)(raw_client &);
        bool said = true; // the daemon's line names the fault
    };
    const breakage cases[] = {
        {"garbage",
         [](raw_client &c) {
             // A fixed pattern, the same on every run: 11, 48, 85 and so on, modulo 256.
             uint8_t junk[100];
             for (size_t k = 0; k < sizeof(junk); k++)
                 junk[k] = uint8_t(k * 37 + 11);
             c.send_bytes(junk, sizeof(junk));
         }},
        {"truncated",
         [](raw_client &c) {
             builder b(OP_HELLO);
             // A well-formed greeting whose last 8 bytes are then held back, so the packet ends
             // before its contents do.
             b.add_int(protocol_version).add_int(1).add_string("cut");
             int n = b.finish();
             c.send_bytes(b.data(), size_t(n) - 8);
         }},
        {"oversized",
         [](raw_client &c) {
             std::vector<uint8_t> big(70 * 1024, 0);
             c.send_bytes(big.data(), big.size());
         }},
        // an empty packet reads as the end of the connection
        {"empty", [](raw_client &c) { c.send_bytes("", 0); }, false},
        {"no greeting first",
         [](raw_client &c) {
             builder b(OP_STATS);
             b.add_int(1);
             c.send(b);
         }},
        {"greeting twice",
         [](raw_client &c) {
             c.hello();
             c.hello();
         }},
        {"ready out of turn",
         [](raw_client &c) {
             // The node exists but was not connected to anything, so there is no link it could be
             // ready for.
             c.hello();
             create(c, 1);
             builder b(OP_NODE_READY);
             b.add_int(1);
             c.send(b);
         }},
        {"a node it does not own",
         [](raw_client &c) {
             c.hello();
             builder b(OP_NODE_DESTROY);
             b.add_int(1); // the first raw client's node 1 is not this one's
             c.send(b);
         }},
        {"a daemon's message",
         [](raw_client &c) {
             // OP_NODE_DONE goes from the daemon to a client, as the fake daemon further down
             // sends it. Here the fields are fine and the direction is the fault.
             c.hello();
             builder b(OP_NODE_DONE);
             b.add_int(1);
             c.send(b);
         }},
        {"descriptors with a greeting",
         [](raw_client &c) {
             // The greeting itself is correct. What breaks the rules is that descriptors come with
             // a message that has none.
             int fds[2] = {eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
             builder b(OP_HELLO);
             b.add_int(protocol_version).add_int(1).add_string("fds");
             c.send(b, fds, 2);
             close(fds[0]);
             close(fds[1]);
         }},
        {"a graph request of the wrong fields",
         [](raw_client &c) {
             c.hello();
             // The second field must be a number, as in the next case, and here it is a string.
             builder b(OP_GRAPH);
             b.add_int(1).add_string("after");
             c.send(b);
         }},
        {"a graph request without a greeting",
         [](raw_client &c) {
             builder b(OP_GRAPH);
             b.add_int(1).add_int(0);
             c.send(b);
         }},
        {"more descriptors than a message carries",
         [](raw_client &c) {
             c.hello();
             int fds[6];
             for (int &f : fds)
                 f = eventfd(0, EFD_CLOEXEC);
             builder b(OP_STATS);
             b.add_int(1);
             c.send(b, fds, 6);
             for (int f : fds)
                 close(f);
         }},
    };
    // one client keeps a node all through, which the others try to reach
    raw_client owner(path);
    // The node is linked before the offenders start, so one of them naming node 1 names an Id that
    // does exist on another connection.
    owner.hello();
    ASSERT_EQ(wait_for(owner, OP_WELCOME), int(OP_WELCOME));
    create(owner, 1);
    offer s16(KEL_AUDIO_FORMAT_S16, 48000, 2);
    connect_node(owner, 1, s16);
    ASSERT_EQ(wait_for(owner, OP_NODE_LINKED), int(OP_NODE_LINKED));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection per case, which also shows that the daemon still accepts clients after
        // ending the one before.
        raw_client bad(path);
        ASSERT_GE(bad.fd, 0);
        c.apply(bad);
        EXPECT_TRUE(bad.ended());
        // Adds 1 or 0. Thirteen cases add twelve, as the empty packet looks like an ordinary
        // hang-up.
        ended += c.said;
    }

    {
        SCOPED_TRACE("another protocol version");
        raw_client old(path);
        old.hello(protocol_version + 1);
        std::string text;
        // Read with next() and not wait_for, because the error must be the very first answer, with
        // no welcome before it.
        EXPECT_EQ(old.next(nullptr, &text), int(OP_ERROR));
        EXPECT_NE(text.find("protocol version " + std::to_string(protocol_version + 1) +
                            " is not served; this daemon speaks version " +
                            std::to_string(protocol_version)),
                  std::string::npos)
            << text;
        EXPECT_TRUE(old.ended());
        ended++;
    }
    {
        SCOPED_TRACE("too many nodes");
        raw_client many(path);
        many.hello();
        // One more than the limit of 16, sent without waiting in between. wait_for then skips what
        // comes before the error.
        for (int32_t id = 1; id <= 17; id++)
            create(many, id);
        std::string text;
        EXPECT_EQ(wait_for(many, OP_ERROR, &text), int(OP_ERROR));
        EXPECT_NE(text.find("the limit of 16 nodes per client is reached"), std::string::npos)
            << text;
    }
    {
        SCOPED_TRACE("too much buffer memory");
        raw_client big(path);
        big.hello();
        ASSERT_EQ(wait_for(big, OP_WELCOME), int(OP_WELCOME));
        // 8 MiB a buffer at this rate, four of them a node
        offer huge(KEL_AUDIO_FORMAT_F64, 768000, 64);
        // A frame of 64 channels at 8 bytes each is 512 bytes, so 8 MiB hold 16384 frames. Four
        // such buffers make 32 MiB: the first node must still be linked, and the second brings the
        // client to the limit. Waiting for the first link makes sure the error belongs to the
        // second node.
        create(big, 1);
        connect_node(big, 1, huge);
        EXPECT_EQ(wait_for(big, OP_NODE_LINKED), int(OP_NODE_LINKED));
        create(big, 2);
        connect_node(big, 2, huge);
        std::string text;
        EXPECT_EQ(wait_for(big, OP_ERROR, &text), int(OP_ERROR));
        EXPECT_NE(text.find("the limit of 64 MiB per client is reached"), std::string::npos)
            << text;
    }
    {
        SCOPED_TRACE("a flood of requests it does not read");
        raw_client flood(path);
        flood.hello();
        builder b(OP_STATS);
        b.add_int(1);
        int size = b.finish();
        // The finished message is sent over and over while its answers pile up unread. The loop
        // stops early once the daemon has closed the connection.
        for (int k = 0; k < 20000; k++)
            if (flood.send_bytes(b.data(), size_t(size)) < 0) break;
        // the daemon keeps answering others meanwhile
        ox_remote_stats st{};
        EXPECT_EQ(ox_remote_get_stats("ombrix-0", &st), 0);
    }
    {
        SCOPED_TRACE("a flood of graph requests it does not read");
        raw_client flood(path);
        flood.hello();
        builder b(OP_GRAPH);
        b.add_int(1).add_int(0);
        int size = b.finish();
        for (int k = 0; k < 20000; k++)
            if (flood.send_bytes(b.data(), size_t(size)) < 0) break;
        // Answers already queued are skipped until the end shows. A reset connection reads as
        // ended too, since next() returns 0 for a failed receive.
        EXPECT_TRUE(flood.ended());
        ox_remote_stats st{};
        EXPECT_EQ(ox_remote_get_stats("ombrix-0", &st), 0);
    }
    // every offender is gone: the counts are where they were
    owner.~raw_client();
    owner.fd = -1;
    ox_remote_stats after{};
    // The daemon learns of closed connections in its own time, so the count is polled for up to
    // two seconds before it is compared.
    for (int k = 0; k < 100; k++) {
        ASSERT_EQ(ox_remote_get_stats("ombrix-0", &after), 0);
        if (after.clients == base.clients) break;
        usleep(20000);
    }
    EXPECT_EQ(after.clients, base.clients);
    remotetest::expect_same_records(after, base);
    // one line for each client it ended for breaking the rules (its logger
    // writes them a little later)
    auto said = [&] {
        return count_of(daemon.err(), "gone (a malformed") +
               count_of(daemon.err(), "message out of order") +
               count_of(daemon.err(), "is not served; this daemon speaks");
    };
    // Stops as soon as the expected number is there. The one pump after the loop gives a surplus
    // line the chance to arrive, since the comparison is for equality and one line too many is a
    // failure as well.
    for (int k = 0; k < 100 && said() < ended; k++)
        daemon.pump(30);
    daemon.pump(30);
    EXPECT_EQ(said(), ended) << daemon.err();
    EXPECT_TRUE(daemon.running());

    usleep(300000); // a few more cycles
    // The good client is ended before the daemon, so its totals and its exit status come from a
    // normal stop and not from a lost connection.
    good.signal(SIGINT);
    EXPECT_EQ(good.wait_end(), 0) << good.all();
    long long cycles = number_before(good.out(), " cycles,");
    EXPECT_GE(cycles, 10);
    EXPECT_NE(good.out().find(" 0 cycles without a buffer,"), std::string::npos) << good.out();
    // Ties the two totals together: with 1024 frames a cycle, 20 cycles must have given 20480
    // frames, so no cycle was short while the others misbehaved.
    EXPECT_EQ(number_before(good.out(), " frames,"), cycles * 1024);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0);
}

namespace {

// A daemon played by the test: it listens on `name` and answers as told.
struct fake_daemon {
    int listen_fd = -1;
    // On failure listen_fd is -1, which the tests check before they start a client. bind refuses a
    // path that already exists and the destructor does not remove the file, so one path serves one
    // fake_daemon.
    explicit fake_daemon(const std::string &path) {
        listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            listen(listen_fd, 4) != 0) {
            close(listen_fd);
            listen_fd = -1;
        }
    }
    ~fake_daemon() {
        if (listen_fd >= 0) close(listen_fd);
    }
    // The next client, or -1.
    int take(int ms = 5000) {
        pollfd pf{listen_fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0) return -1;
        return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads a client's greeting as the fake daemon and welcomes it.
void welcome(raw_client &conn) {
    // From here on next() decodes what a client sends. With the default direction the greeting
    // would be refused as a message going the wrong way.
    conn.reads = direction::to_daemon;
    EXPECT_EQ(conn.next(), int(OP_HELLO));
    builder w(OP_WELCOME);
    w.add_int(protocol_version).add_string("fake").add_int(48000).add_int(1024).add_int(1);
    conn.send(w);
}

} // namespace

TEST(DaemonAbuse, AClientChecksWhatTheDaemonSends) {
    runtime_dir dir;
    fake_daemon fake(dir.socket("fake"));
    ASSERT_GE(fake.listen_fd, 0);
    {
        SCOPED_TRACE("a daemon of another version");
        process client;
        ASSERT_TRUE(client.start({"--remote", "fake", OSTREL_SINK_PATH, ""}));
        raw_client conn(-1);
        // The client process is started first and then taken, as take() waits up to five seconds
        // for it to connect.
        conn.fd = fake.take();
        conn.reads = direction::to_daemon;
        ASSERT_GE(conn.fd, 0);
        EXPECT_EQ(conn.next(), int(OP_HELLO));
        // Written out here because welcome() states the right version, and this one has to differ
        // in that field alone.
        builder w(OP_WELCOME);
        w.add_int(protocol_version + 1).add_string("fake").add_int(48000).add_int(1024).add_int(1);
        conn.send(w);
        // A version mismatch has an exit status of its own, 3, where the unusable buffers in the
        // next block give 1.
        EXPECT_EQ(client.wait_end(), 3) << client.all();
        EXPECT_NE(client.err().find(
                      "the daemon speaks protocol version " + std::to_string(protocol_version + 1) +
                      "; this client speaks version " + std::to_string(protocol_version)),
                  std::string::npos)
            << client.err();
    }
    {
        SCOPED_TRACE("buffer memory that is no sealed memory file");
        process client;
        ASSERT_TRUE(client.start({"--remote", "fake", OSTREL_SINK_PATH, ""}));
        raw_client conn(-1);
        conn.fd = fake.take();
        ASSERT_GE(conn.fd, 0);
        welcome(conn);
        EXPECT_EQ(conn.next(), int(OP_NODE_CREATE));
        // The client sends both messages without an answer in between, so the fake daemon only has
        // to reply once, with the link.
        EXPECT_EQ(conn.next(), int(OP_NODE_CONNECT));
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        // The read end of a pipe takes the place of the buffer memory. The other two descriptors
        // are real eventfds, so that the memory is the only thing to object to.
        int fds[3] = {pipe_fds[0], eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
        uint32_t pos[2] = {3, 4};
        builder l(OP_NODE_LINKED);
        l.add_int(1)
            .add_int(2)
            .add_string("sink")
            .add_string("Audio/Sink")
            .add_int(KEL_AUDIO_FORMAT_S16)
            .add_int(48000)
            .add_int(2)
            .add_bytes(pos, sizeof(pos))
            .add_string("nothing")
            .add_int(4)
            .add_int(4096)
            .add_int(4096)
            .add_long(4096 * 5)
            .add_int(4)
            .add_int(1024);
        // The client gets duplicates, so this side's copies can be closed at once, together with
        // the pipe's write end, which was not sent.
        conn.send(l, fds, 3);
        for (int f : fds)
            close(f);
        close(pipe_fds[1]);
        // the failed stream is destroyed: the client waits for its answer
        EXPECT_EQ(conn.next(), int(OP_NODE_DESTROY));
        builder done(OP_NODE_DONE);
        done.add_int(1);
        conn.send(done);
        EXPECT_EQ(client.wait_end(), 1) << client.all();
        EXPECT_NE(client.err().find("the daemon's buffers can't be used: the buffer memory "
                                    "is not a memory file"),
                  std::string::npos)
            << client.err();
    }
}

// `ombrix ls` against a daemon that answers its graph request wrongly: each
// answer ends it with status 1 and one line that says what was wrong.
TEST(DaemonAbuse, LsChecksTheGraphTheDaemonSends) {
    runtime_dir dir;
    fake_daemon fake(dir.socket("fake"));
    ASSERT_GE(fake.listen_fd, 0);
    // the daemon's messages of each answer: a node, the end, or a message of
    // another kind
    enum kind { NODE, END, OTHER };
    // The defaults make up an acceptable message, so an answer below spells out just the fields up
    // to the one that is wrong. An END uses only seq and quantum of them.
    struct message_spec {
        kind what;
        int32_t seq = 1, id = 2, state = 3;
        uint32_t pos_size = 8; // bytes of positions (two channels: 8)
        int32_t quantum = 1024;
    };
    auto build = [](const message_spec &m) {
        const uint32_t stereo[2] = {3, 4};
        auto b = std::make_unique<builder>(m.what == NODE  ? OP_GRAPH_NODE
                                           : m.what == END ? OP_GRAPH_END
                                                           : OP_NODE_DONE);
        if (m.what == OTHER) {
            b->add_int(1);
        } else if (m.what == END) {
            b->add_int(m.seq).add_int(0).add_string("fake").add_int(1).add_int(48000).add_int(
                m.quantum);
            for (int k = 0; k < 5; k++)
                b->add_long(0);
        } else {
            b->add_int(m.seq).add_int(m.id).add_string("sink").add_string("Audio/Sink");
            b->add_int(0).add_int(0).add_int(m.state).add_int(KEL_AUDIO_FORMAT_S16);
            // A position takes 4 bytes. With pos_size 6 the second channel's position is cut in
            // half, while the message still claims two channels.
            b->add_int(48000).add_int(2).add_bytes(stereo, m.pos_size).add_string("");
            for (int64_t v : {10, 0, 5, 9, 3}) // cycles, xruns, process mean, max, count
                b->add_long(v);
        }
        return b;
    };
    struct answer {
        const char *what;
        std::vector<message_spec> messages;
        const char *line;
    };
    // The last value in {END, 1, 2, 3, 8, 5} is the quantum, 5. The id, state and pos_size before
    // it are fillers, needed only to reach that field.
    const answer answers[] = {
        {"positions cut short",
         {{NODE, 1, 2, 3, 6}, {END}},
         "a node's positions are cut or too many"},
        {"a state that is none", {{NODE, 1, 2, 7}, {END}}, "a node's state is none"},
        {"nodes out of order",
         {{NODE, 1, 3}, {NODE, 1, 2}, {END}},
         "the daemon's nodes are not in id order"},
        {"an answer to another request",
         {{NODE, 5}, {END, 5}},
         "the daemon answered another request"},
        {"a quantum out of range", {{END, 1, 2, 3, 8, 5}}, "the graph's quantum is out of range"},
        {"another message where the graph was due",
         {{OTHER}},
         "the daemon sent node-done where graph-node was due"},
    };
    // Each answer gets its own ls process and connection, both served by the one listener.
    for (const auto &a : answers) {
        SCOPED_TRACE(a.what);
        process ls;
        ASSERT_TRUE(ls.start({"ls", "--remote", "fake"}));
        raw_client conn(fake.take());
        ASSERT_GE(conn.fd, 0);
        welcome(conn);
        EXPECT_EQ(conn.next(), int(OP_GRAPH));
        // ls may give up after the first bad message, so a later send can fail. That result is
        // ignored on purpose of the check, which looks at what ls reports.
        for (const auto &m : a.messages)
            conn.send(*build(m));
        EXPECT_EQ(ls.wait_end(), 1) << ls.all();
        EXPECT_NE(ls.err().find(std::string("ombrix ls: can't read the graph of fake: ") + a.line),
                  std::string::npos)
            << ls.err();
        // Nothing may be printed of a graph that turns out wrong, even when a good node came
        // first, as in the case with Ids 3 and 2.
        EXPECT_EQ(ls.out(), "");
    }
}

// More nodes than one answer to `graph` describes: the request goes on page
// by page, and every node comes once, in id order.
TEST(DaemonGraph, ManyNodesComeInPages) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}));
    ASSERT_TRUE(serving());
    std::vector<std::unique_ptr<raw_client>> clients;
    // Three clients with twelve nodes each make 36, spread out because one client may have no more
    // than 16.
    for (int c = 0; c < 3; c++) {
        clients.push_back(std::make_unique<raw_client>(dir.socket()));
        clients.back()->hello();
        ASSERT_EQ(wait_for(*clients.back(), OP_WELCOME), int(OP_WELCOME));
        for (int32_t id = 1; id <= 12; id++)
            create(*clients.back(), id);
    }
    struct seen {
        std::vector<uint32_t> ids;
        std::vector<std::string> names;
        int infos = 0;
    } got;
    const ox_graph_events events = {
        .version = OX_VERSION_GRAPH_EVENTS,
        .node =
            [](void *d, const ox_graph_node *n) {
                static_cast<seen *>(d)->ids.push_back(n->id);
                static_cast<seen *>(d)->names.emplace_back(n->name);
            },
        .link = nullptr,
        .info = [](void *d, const ox_graph_info *) { static_cast<seen *>(d)->infos++; },
    };
    char why[256] = "";
    // the daemon takes a few passes of its loop for the creations
    for (int k = 0; k < 100 && got.ids.size() < 36; k++) {
        // Cleared before each try, because the callbacks append. Otherwise the nodes of two
        // incomplete tries could add up to 36.
        got = {};
        ASSERT_EQ(ox_remote_get_graph("ombrix-0", &events, &got, why, sizeof(why)), 0) << why;
        usleep(20000);
    }
    ASSERT_EQ(got.ids.size(), 36u);
    // is_sorted lets equal neighbours pass and adjacent_find rules them out, so together they show
    // that the Ids strictly rise and no node came twice at a page boundary.
    EXPECT_TRUE(std::is_sorted(got.ids.begin(), got.ids.end()));
    EXPECT_EQ(std::adjacent_find(got.ids.begin(), got.ids.end()), got.ids.end());
    EXPECT_EQ(std::count(got.names.begin(), got.names.end(), "abuse"), 36);
    // However many pages were fetched, the graph's info is delivered once per call. The count is
    // that of the last try alone.
    EXPECT_EQ(got.infos, 1);
    clients.clear();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
}
