// GET_PARAMETER and SET_PARAMETER through the host's callbacks, and what OPTIONS announces.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/rtsp_hooks.h"
#include "rtsp/rtsp_connection.h"
#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

// What the host callbacks saw and what they answer; they run on connection threads.
struct host_state {
    // Guards the members below, which the test thread sets and checks while the callbacks use them
    // on other threads.
    std::mutex m;
    // -1 means no callback has run since host_answers(); the test server's channels are 0 and 1.
    int ch = -1;
    std::string text;
    std::string answer;  // written into the answer buffer
    // Handed back through *size whatever was really written, so a case can claim more than its
    // answer holds.
    size_t reported_size = 0;
    int status = 0;
} host;

// Plays the host: records the request, then answers with what host_answers() prepared.
int get_parameter(int ch, const char *text, char *answer, size_t *size) {
    std::lock_guard<std::mutex> lock(host.m);
    host.ch = ch;
    host.text = text;
    // On entry *size is the room in the answer buffer, so the copy has to come before *size is
    // overwritten. snprintf cuts a long answer and still ends it with a NUL: 600 characters into a
    // room of 511 leave 510 and the NUL.
    snprintf(answer, *size, "%s", host.answer.c_str());
    *size = host.reported_size;
    return host.status;
}

// Only records the body and returns the prepared status; a SET_PARAMETER has no answer text to
// fill in.
int set_parameter(int ch, const char *text) {
    std::lock_guard<std::mutex> lock(host.m);
    host.ch = ch;
    host.text = text;
    return host.status;
}

// Runs a server with two channels and one client connection. The requests name the second channel,
// so a callback that sees index 1 shows that the stream's own channel was passed on, not a default
// of 0.
class Parameters : public server_fixture {
protected:
    void SetUp() override {
        server_fixture::SetUp();
        ASSERT_EQ(start({h264_channel("/first"), h264_channel("/second")}), 0);
    }
    void TearDown() override {
        rtsp.close();
        server_fixture::TearDown();
        // Registration cannot withdraw a hook; tests in the same process start clean.
        rtsp_get_par_cb = nullptr;
        rtsp_set_par_cb = nullptr;
    }
    // Prepares the next callback's answer and wipes what the last one recorded, so that a check of
    // host.ch or host.text cannot pass on leftovers of an earlier request. It takes host.m itself:
    // a caller that already holds the lock would deadlock.
    void host_answers(const std::string &answer, size_t size, int status) {
        std::lock_guard<std::mutex> lock(host.m);
        host.answer = answer;
        host.reported_size = size;
        host.status = status;
        host.ch = -1;
        host.text.clear();
    }
    std::string url(const std::string &path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }
    // Sends one request for /second and returns the reply with its session id masked, as the id is
    // not known beforehand. No reply gives "", which fails the caller's comparison instead of
    // dereferencing an empty optional. An empty body sends neither Content-Type nor
    // Content-Length.
    std::string request(const std::string &method, int cseq, const std::string &body) {
        std::string r = method + " " + url("/second") + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
        if (!body.empty()) r += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        const auto reply = rtsp.exchange(r + "\r\n" + body);
        return reply ? mask_session(*reply) : std::string();
    }
    // Brings the connection to the state in which the parameter methods are accepted. A failed
    // ASSERT here leaves only this helper; the calling test runs on and fails at its own checks.
    void describe_second() {
        ASSERT_TRUE(rtsp.connect(port));
        const auto reply = rtsp.exchange("DESCRIBE " + url("/second") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(reply && reply->rfind("RTSP/1.0 200 OK", 0) == 0);
    }
    rtsp_client rtsp;
};

// The parameter methods are answered whether or not the host handles parameters: an empty
// one is the keep-alive of many clients, a parameter the host cannot take gets 501.
TEST_F(Parameters, OptionsListsEveryMethodAndEmptyOnesAreKeepAlives) {
    ASSERT_TRUE(rtsp.connect(port));
    const std::string options = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, "
                                "GET_PARAMETER, SET_PARAMETER\r\n\r\n";
    EXPECT_EQ(request("OPTIONS", 2, ""), options);
    describe_second();
    EXPECT_EQ(request("GET_PARAMETER", 3, ""), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: <id>\r\n\r\n");
    EXPECT_EQ(request("SET_PARAMETER", 4, ""), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    // No callbacks are registered yet, so a request with a body has nobody to take it; the two
    // empty ones above succeeded in the same state.
    EXPECT_EQ(request("GET_PARAMETER", 5, "a\r\n"), "RTSP/1.0 501 Not Implemented\r\nCSeq: 5\r\nSession: <id>\r\n\r\n");
    EXPECT_EQ(request("SET_PARAMETER", 6, "a: 1\r\n"), "RTSP/1.0 501 Not Implemented\r\nCSeq: 6\r\nSession: <id>\r\n\r\n");
    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    // Registering callbacks changes nothing in the announcement: the expected reply is the first
    // one with another CSeq, and without a Session line even after DESCRIBE.
    EXPECT_EQ(request("OPTIONS", 7, ""), "RTSP/1.0 200 OK\r\nCSeq: 7" + options.substr(options.find("\r\nPublic")));
}

TEST_F(Parameters, NeedADescribedStream) {
    // With callbacks in place, the 455 can only come from the missing DESCRIBE. Even the empty
    // keep-alive form is refused, and the connection stays usable for the second method.
    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    ASSERT_TRUE(rtsp.connect(port));
    for (const char *method : {"GET_PARAMETER", "SET_PARAMETER"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(request(method, 4, ""),
                  "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: 4\r\nSession: <id>\r\nAllow: DESCRIBE, TEARDOWN\r\n\r\n");
    }
}

TEST_F(Parameters, GetParameterReplies) {
    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    describe_second();
    struct get_case {
        const char *name;
        std::string body;
        std::string answer;
        size_t size;
        int status;
        std::string expected;
    };
    // The server adds two CRLFs behind the host's text and counts them: "position: 42" is 12
    // bytes, so Content-Length is 16. Status 0 and 200 both give 200 OK.
    const get_case cases[] = {
        {"empty body is a keep-alive", "", "unused", 6, 0, "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: <id>\r\n\r\n"},
        {"host answer becomes the body", "position\r\n", "position: 42", 12, 0,
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: <id>\r\nContent-Length: 16\r\n\r\nposition: 42\r\n\r\n"},
        {"host status is kept", "zoom\r\n", "", 0, 451, "RTSP/1.0 451 Parameter Not Understood\r\nCSeq: 5\r\nSession: <id>\r\n\r\n"},
        {"status outside the table", "zoom\r\n", "", 0, 299, "RTSP/1.0 500 Internal Server Error\r\nCSeq: 5\r\nSession: <id>\r\n\r\n"},
        // A host that reports more than it wrote: Content-Length counts what is really sent.
        {"size beyond the answer", "position\r\n", "pos", 100, 200,
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: <id>\r\nContent-Length: 7\r\n\r\npos\r\n\r\n"},
        {"size beyond the buffer", "position\r\n", std::string(600, 'x'), 5000, 200,
         // The host fills the 511-byte room with 510 characters and a NUL.
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: <id>\r\nContent-Length: 514\r\n\r\n" + std::string(510, 'x') + "\r\n\r\n"},
    };
    for (const get_case &c : cases) {
        SCOPED_TRACE(c.name);
        host_answers(c.answer, c.size, c.status);
        EXPECT_EQ(request("GET_PARAMETER", 5, c.body), c.expected);
        // An empty body is answered as a keep-alive, so what the callback recorded is checked only
        // for the others.
        if (!c.body.empty()) {
            std::lock_guard<std::mutex> lock(host.m);
            EXPECT_EQ(host.ch, 1);
            EXPECT_EQ(host.text, c.body);
        }
    }
    // The client sees a plain 500; the host's own code shows up only in the log.
    EXPECT_TRUE(log->contains("GET_PARAMETER callback returns invalid code: 299"));
}

TEST_F(Parameters, SetParameterReplies) {
    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    describe_second();
    host_answers("", 0, 0);
    EXPECT_EQ(request("SET_PARAMETER", 6, "brightness: 7\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: <id>\r\n\r\n");
    {
        // The block ends the lock before the next host_answers(), which locks the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(host.m);
        EXPECT_EQ(host.ch, 1);
        EXPECT_EQ(host.text, "brightness: 7\r\n");
    }
    // 458 is a status the server knows and passes on; 1000 below is not, and becomes 500.
    host_answers("", 0, 458);
    EXPECT_EQ(request("SET_PARAMETER", 7, "model: x\r\n"), "RTSP/1.0 458 Parameter Is Read-Only\r\nCSeq: 7\r\nSession: <id>\r\n\r\n");
    host_answers("", 0, 1000);
    EXPECT_EQ(request("SET_PARAMETER", 8, "x: y\r\n"), "RTSP/1.0 500 Internal Server Error\r\nCSeq: 8\r\nSession: <id>\r\n\r\n");
    EXPECT_TRUE(log->contains("SET_PARAMETER callback returns invalid code: 1000"));
}

// A playing connection gives its request and reply buffers back once it has had no request
// for a while (here at once); the next requests must still arrive whole and be answered
// whole: a body that fills pages of the request buffer, a reply with RTP-Info, two requests
// sent in one write.
TEST_F(Parameters, PlayingConnectionAnswersWholeRequestsAfterItsBuffersWereGivenBack) {
    zmr_rtsp_parameters_init(get_parameter, set_parameter);
    // Sets the delay to 0 when constructed and restores the old one in the destructor, so an
    // ASSERT that returns early does not leave it changed for later tests.
    struct delay_reset {
        int old = rtsp_set_buffer_release_delay(0);
        ~delay_reset() { rtsp_set_buffer_release_delay(old); }
    } delay;
    unsigned long releases = rtsp_buffer_releases();
    // Waits for a release beyond the last count seen, then takes the new count as the base. Each
    // successful call therefore proves a further release since the previous one, including one
    // that happened before the call.
    const auto released = [&releases] {
        const bool more = wait_until([&] { return rtsp_buffer_releases() > releases; }, 5s);
        releases = rtsp_buffer_releases();
        return more;
    };
    ASSERT_TRUE(rtsp.connect(port));
    const auto described = rtsp.exchange("DESCRIBE " + url("/second") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(described && described->rfind("RTSP/1.0 200 OK", 0) == 0);
    std::string id;
    const auto setup = rtsp.exchange("SETUP " + url("/second") + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                     "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
    ASSERT_TRUE(setup && setup->rfind("RTSP/1.0 200 OK", 0) == 0);
    // Called only for the id it stores; the masked text is dropped.
    mask_session(*setup, &id);
    const auto play = rtsp.exchange("PLAY " + url("/second") + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id +
                                    "\r\nRange: npt=0.000-\r\n\r\n");
    ASSERT_TRUE(play && play->rfind("RTSP/1.0 200 OK", 0) == 0);
    ASSERT_TRUE(released());

    // About three quarters of the request buffer, different on every line.
    std::string body;
    // Lines are 49 to 51 bytes long, as the number grows from one digit to three; the loop stops
    // after 120 lines with 6010 bytes. The differing numbers and letters make a lost or misplaced
    // piece show in the comparison with host.text.
    for (int i = 0; body.size() < 6000; ++i) body += "line" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
    host_answers("", 0, 0);
    EXPECT_EQ(request("SET_PARAMETER", 4, body), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: <id>\r\n\r\n");
    {
        std::lock_guard<std::mutex> lock(host.m);
        EXPECT_EQ(host.text, body);
    }
    // A fresh release before the next request, so that the reply with a body is also built after
    // the buffers were given back.
    ASSERT_TRUE(released());
    host_answers("position: 42", 12, 0);
    EXPECT_EQ(request("GET_PARAMETER", 5, "position\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: <id>\r\nContent-Length: 16\r\n\r\nposition: 42\r\n\r\n");
    ASSERT_TRUE(released());
    // PLAY builds its RTP-Info in the buffer DESCRIBE writes the description into.
    const auto pause = rtsp.exchange("PAUSE " + url("/second") + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + id + "\r\n\r\n");
    ASSERT_TRUE(pause && pause->rfind("RTSP/1.0 200 OK", 0) == 0);
    const auto replay = rtsp.exchange("PLAY " + url("/second") + " RTSP/1.0\r\nCSeq: 7\r\nSession: " + id + "\r\n\r\n");
    ASSERT_TRUE(replay);
    // Only the start and the track's URL are compared, since the sequence number after "seq=" is
    // not known beforehand.
    EXPECT_EQ(replay->rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << *replay;
    EXPECT_NE(replay->find("RTP-Info: url=" + url("/second") + "/trackID=0;seq="), std::string::npos) << *replay;

    host_answers("", 0, 0);
    ASSERT_TRUE(released());
    const std::string tail = "brightness: 7\r\n";
    // The first request has no body and ends at its blank line, so the second starts right behind
    // it in the same bytes. The server has to keep that remainder, and its 15-byte body, while it
    // answers the first.
    ASSERT_TRUE(rtsp.send("GET_PARAMETER " + url("/second") + " RTSP/1.0\r\nCSeq: 8\r\nSession: " + id + "\r\n\r\n" +
                          "SET_PARAMETER " + url("/second") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + id +
                          "\r\nContent-Length: " + std::to_string(tail.size()) + "\r\n\r\n" + tail));
    // Replies must come in the order of the requests: CSeq 8, then 9.
    const auto first = rtsp.read_message();
    const auto second = rtsp.read_message();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(mask_session(*first), "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: <id>\r\n\r\n");
    EXPECT_EQ(mask_session(*second), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: <id>\r\n\r\n");
    std::lock_guard<std::mutex> lock(host.m);
    // host_answers() cleared the text before the write, so this body can only have come from the
    // second request.
    EXPECT_EQ(host.text, tail);
}

}  // namespace
}  // namespace zmr_test
