// Thread handles, cancellation, the library's thread start with its counters, and the memory
// report.
#include "thread_glue.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>

#include "guards.h"
#include "runtime_test_util.h"

using zmr_runtime_test::log_capture;
using zmr_runtime_test::wait_until;

namespace {

// What a test thread reports and waits for.
struct body_ctx {
    HANDLE release = nullptr;  // manual event the body waits on (when set)
    // Doubles as the sign that the body runs: tests poll for a non-zero value before they act on
    // the thread, then compare it with the id its creator received.
    std::atomic<uint32_t> self_id{0};
    // Set after the wait in plain_body and counted_routine, so it stays false when a cancellation
    // ends that wait.
    std::atomic<bool> ran{false};
    std::atomic<bool> destructor_ran{false};
    int result = 0;
};

// The destructor runs on a normal return as well as on a cancellation, so destructor_ran proves an
// unwind only together with ran still being false.
struct unwind_witness {
    body_ctx *ctx;
    ~unwind_witness() { ctx->destructor_ran = true; }
};

// The context lives on the test's stack, so a test must not return before the body's last access
// to it. The 20 second limit keeps a failed test from leaving the thread blocked for good.
void *plain_body(void *p) {
    auto *ctx = static_cast<body_ctx *>(p);
    ctx->self_id = GetCurrentThreadId();
    if (ctx->release != nullptr) WaitForSingleObject(ctx->release, 20000);
    ctx->ran = true;
    return nullptr;
}

int counted_routine(void *p) {
    auto *ctx = static_cast<body_ctx *>(p);
    unwind_witness witness{ctx};
    ctx->self_id = GetCurrentThreadId();
    // This wait is where a cancellation from TerminateThread takes effect.
    if (ctx->release != nullptr) WaitForSingleObject(ctx->release, 20000);
    ctx->ran = true;
    return ctx->result;
}

// rtsp_thread_routine catches the exception and turns it into the result -1, so the catch in
// ThreadRoutine does not see it.
int throwing_routine(void *p) {
    static_cast<body_ctx *>(p)->ran = true;
    throw std::runtime_error("body failed");
}

// CreateThread makes the handle's event manual-reset, so a successful wait does not consume the
// signal and the zero-timeout waits below all succeed.
TEST(Thread, HandleStaysSignalledAfterTheBodyEnds) {
    body_ctx ctx;
    uint32_t id = 0;
    HANDLE h = CreateThread(nullptr, 0, plain_body, &ctx, 0, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 10000), 1);
    EXPECT_TRUE(ctx.ran);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(WaitForSingleObject(h, 0), 1);
    EXPECT_EQ(id, ctx.self_id.load());
    // The id comes from the stored pthread_t, which stays readable after the thread has ended
    // because the test still holds its reference.
    EXPECT_EQ(GetThreadId(h), id);
    EXPECT_EQ(CloseHandle(h), 1);
}

// A plain event lacks HANDLE_FLAG_THREAD, which CreateThread sets, so thread_of yields null and
// TerminateThread returns 0 without waiting or cancelling.
TEST(Thread, GetThreadIdRefusesEvents) {
    zmr::handle_ref ev(CreateEvent(nullptr, 1, 0, nullptr));
    EXPECT_EQ(GetThreadId(ev.get()), 0u);
    EXPECT_EQ(GetThreadId(nullptr), 0u);
    EXPECT_EQ(TerminateThread(ev.get(), 0), 0);
    EXPECT_EQ(TerminateThread(nullptr, 0), 0);
}

TEST(Thread, CreatorMayCloseFirstAndTheThreadFreesTheHandle) {
    log_capture log(8);
    body_ctx ctx;
    ctx.release = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE h = CreateThread(nullptr, 0, plain_body, &ctx, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // ThreadRoutine takes its own reference before it calls the body, so a non-zero self_id means
    // the count is 2. Closing earlier could drop the last reference while the thread is still
    // starting.
    ASSERT_TRUE(wait_until([&] { return ctx.self_id.load() != 0; }));

    EXPECT_EQ(CloseHandle(h), 1);  // the thread still holds its own reference
    // Closing once more than held while the thread runs is refused, and the handle survives.
    EXPECT_EQ(CloseHandle(h), 0);
    char alive[96];
    snprintf(alive, sizeof alive, "<3> CloseHandle: thread %p (pthr %X) is alive\n", h, ctx.self_id.load());
    EXPECT_TRUE(log.wait_for(alive));

    // The expected text is built before the event is set, because from then on the thread may free
    // the handle at any moment; afterwards h serves only as a printed value.
    char freed[64];
    snprintf(freed, sizeof freed, "CloseHandle ( %p )\n", h);
    SetEvent(ctx.release);
    EXPECT_TRUE(log.wait_for(freed));
    CloseHandle(ctx.release);
}

TEST(Thread, TracesShowAtDetailOneOnly) {
    // Level 8 first: its thread's last trace (the handle freed) is waited for, so no line of it
    // comes late. A thread of the level 7 round may still be ending after its handle was
    // signalled, and a later round at level 8 would catch its last lines in a new capture.
    for (int level : {8, 7}) {
        log_capture log(level);
        body_ctx ctx;
        HANDLE h = CreateThread(nullptr, 0, plain_body, &ctx, 0, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(WaitForSingleObject(h, 10000), 1);
        char freed[64];
        snprintf(freed, sizeof freed, "<8> CloseHandle ( %p )\n", h);
        // Either this call or the thread's own CloseHandle may drop the last reference, so at
        // level 8 the test waits for the trace instead of expecting it at once.
        EXPECT_EQ(CloseHandle(h), 1);
        if (level == 8) {
            EXPECT_TRUE(log.wait_for(freed));
            std::string text = log.drain();
            EXPECT_NE(text.find("<8> CreateThread: thr "), std::string::npos);
            EXPECT_NE(text.find(" started; routine "), std::string::npos);
            EXPECT_NE(text.find(" finished\n"), std::string::npos);
        } else {
            EXPECT_EQ(log.drain(), "");
        }
    }
}

TEST(TerminateThread, ReturnsOneForAnEndedThread) {
    log_capture log(8);
    body_ctx ctx;
    HANDLE h = CreateThread(nullptr, 0, plain_body, &ctx, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), 1);
    // The handle is already signalled, so the initial 20 ms wait succeeds and the function returns
    // before it reaches pthread_cancel.
    EXPECT_EQ(TerminateThread(h, 0), 1);
    std::string text = log.drain();
    EXPECT_NE(text.find(", rc 1\n"), std::string::npos);
    EXPECT_EQ(text.find("cancelled"), std::string::npos);
    char freed[64];
    snprintf(freed, sizeof freed, "<8> CloseHandle ( %p )\n", h);
    EXPECT_EQ(CloseHandle(h), 1);
    // The ended thread still logs while it drops its own reference; the capture (and its pipe)
    // must outlive that, or the line goes to a closed or reused descriptor.
    EXPECT_TRUE(log.wait_for(freed));
}

TEST(TerminateThread, CancelsABlockedThreadWhichSignalsItsHandle) {
    log_capture log(7);
    const int base = get_thread_counter(RTSP_THR_COMMON);
    body_ctx ctx;
    ctx.release = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE h = rtsp_create_thread(&ctx, counted_routine, nullptr, RTSP_THR_COMMON);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_until([&] { return ctx.self_id.load() != 0; }));

    // A result of 0 here means the thread had not ended within the first 20 ms and was cancelled;
    // TerminateThread returns 0 even if the thread then finishes during the 500 ms wait.
    EXPECT_EQ(TerminateThread(h, 0), 0);
    // On this path the clean-up registered in ThreadRoutine sets the event, not the SetEvent call
    // after the body.
    EXPECT_EQ(WaitForSingleObject(h, 10000), 1);
    EXPECT_FALSE(ctx.ran);
    EXPECT_TRUE(ctx.destructor_ran);  // the cancellation unwound the body's frames
    // The count falls in the destructor of active_thread_hold as rtsp_thread_routine's frame
    // unwinds.
    EXPECT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_COMMON) == base; }));

    // The cancelled wait must not leave the event's mutex locked.
    auto *ev = static_cast<handle_obj_t *>(ctx.release);
    // trylock makes a mutex left locked fail the test, where a plain lock would hang it.
    ASSERT_EQ(pthread_mutex_trylock(&ev->mutex), 0);
    pthread_mutex_unlock(&ev->mutex);
    EXPECT_EQ(SetEvent(ctx.release), 1);

    EXPECT_NE(log.drain().find("<6> TerminateThread: thr "), std::string::npos);
    EXPECT_EQ(CloseHandle(h), 1);
    CloseHandle(ctx.release);
}

class ThreadCounter : public ::testing::TestWithParam<rtsp_thread_type_t> {};

TEST_P(ThreadCounter, RisesWhileBodiesRunAndFallsAfterwards) {
    const rtsp_thread_type_t type = GetParam();
    const int base = get_thread_counter(type);
    body_ctx ctx[2];
    HANDLE h[2];
    // Both bodies wait on this one event; it is manual-reset, so a single SetEvent releases both.
    HANDLE release = CreateEvent(nullptr, 1, 0, nullptr);
    for (int i = 0; i < 2; ++i) {
        ctx[i].release = release;
        // The non-zero results 40 and 41 show that rtsp_thread_wait_exit reports the thread's end
        // and not the routine's result: it must still return 0.
        ctx[i].result = 40 + i;
        h[i] = rtsp_create_thread(&ctx[i], counted_routine, nullptr, type);
        ASSERT_NE(h[i], nullptr);
    }
    // The new thread counts itself only after it has taken the start semaphore and logged its
    // start, so the rise may come after rtsp_create_thread has returned.
    EXPECT_TRUE(wait_until([&] { return get_thread_counter(type) == base + 2; }));
    SetEvent(release);
    for (HANDLE t : h) {
        EXPECT_EQ(rtsp_thread_wait_exit(t, 10000), 0);
        EXPECT_EQ(CloseHandle(t), 1);
    }
    EXPECT_TRUE(wait_until([&] { return get_thread_counter(type) == base; }));
    CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(RtspThread, ThreadCounter, ::testing::Values(RTSP_THR_COMMON, RTSP_THR_SRV, RTSP_THR_CLNT));

TEST(RtspThread, TypesOutOfRangeReadTheCommonCounter) {
    body_ctx ctx;
    ctx.release = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE h = rtsp_create_thread(&ctx, counted_routine, nullptr, RTSP_THR_COMMON);
    ASSERT_NE(h, nullptr);
    // With a live common thread the counter is above zero, so the comparisons below can't pass
    // merely because both sides read an idle counter.
    ASSERT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_COMMON) > 0; }));
    // type_index maps both 3, one above RTSP_THR_MAX, and -1 to index 0.
    EXPECT_EQ(get_thread_counter(3), get_thread_counter(RTSP_THR_COMMON));
    EXPECT_EQ(get_thread_counter(-1), get_thread_counter(RTSP_THR_COMMON));
    SetEvent(ctx.release);
    EXPECT_EQ(rtsp_thread_wait_exit(h, 10000), 0);
    CloseHandle(h);
    CloseHandle(ctx.release);
}

TEST(RtspThread, PublishesTheIdAndLogsStartAndEnd) {
    log_capture log(7);
    body_ctx ctx;
    uint32_t id = 0;
    HANDLE h = rtsp_create_thread(&ctx, counted_routine, &id, RTSP_THR_SRV);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rtsp_thread_wait_exit(h, 10000), 0);
    EXPECT_EQ(id, ctx.self_id.load());
    EXPECT_EQ(GetThreadId(h), id);
    EXPECT_EQ(CloseHandle(h), 1);

    char finished[64];
    snprintf(finished, sizeof finished, "<7> Thread %X (type 1) finished\n", id);
    // The report at the end is the last line rtsp_thread_routine logs and its only one at level 6;
    // the report at the start has level 7. Once it arrives, the earlier lines have been written
    // too.
    ASSERT_TRUE(log.wait_for("<6> Memory usage"));
    std::string text = log.drain();
    char line[64];
    // __log_debug with detail 0 appears as level 7, while detail 1 appears as level 8 and is
    // dropped by this capture.
    snprintf(line, sizeof line, "<7> rtsp_create_thread: id %X\n", id);
    EXPECT_NE(text.find(line), std::string::npos);
    snprintf(line, sizeof line, "<7> Thread %X (type 1) started\n", id);
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_NE(text.find(finished), std::string::npos);
    EXPECT_NE(text.find("<7> Memory usage (current/max, in KB): total "), std::string::npos);
    EXPECT_NE(text.find("[DOZ Evazu] "), std::string::npos);
}

TEST(RtspThread, WaitExitTimesOutOnARunningThreadAndRefusesNull) {
    body_ctx ctx;
    ctx.release = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE h = rtsp_create_thread(&ctx, counted_routine, nullptr, RTSP_THR_COMMON);
    ASSERT_NE(h, nullptr);
    // The time-out leaves the thread and its handle untouched, so the same handle can be waited on
    // again below.
    EXPECT_EQ(rtsp_thread_wait_exit(h, 20), -1);
    EXPECT_EQ(rtsp_thread_wait_exit(nullptr, 20), -1);
    SetEvent(ctx.release);
    EXPECT_EQ(rtsp_thread_wait_exit(h, 10000), 0);
    CloseHandle(h);
    CloseHandle(ctx.release);
}

TEST(RtspThread, NullRoutineAndThrowingRoutineStillEndCleanly) {
    const int base = get_thread_counter(RTSP_THR_SRV);
    // With a null routine the thread returns before it logs or counts itself, yet ThreadRoutine
    // still signals the handle.
    HANDLE h = rtsp_create_thread(nullptr, nullptr, nullptr, RTSP_THR_SRV);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rtsp_thread_wait_exit(h, 10000), 0);
    EXPECT_EQ(CloseHandle(h), 1);

    log_capture log(3);
    body_ctx ctx;
    h = rtsp_create_thread(&ctx, throwing_routine, nullptr, RTSP_THR_SRV);
    ASSERT_NE(h, nullptr);
    // The wait gives 0 although the routine threw, since the exception ends inside the thread and
    // the handle is signalled as usual.
    EXPECT_EQ(rtsp_thread_wait_exit(h, 10000), 0);
    EXPECT_TRUE(ctx.ran);
    EXPECT_EQ(CloseHandle(h), 1);
    EXPECT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_SRV) == base; }));
    EXPECT_NE(log.drain().find("exception in the thread routine"), std::string::npos);
}

// The end hook runs on the ending thread itself while it still counts as running, so that a
// stop that waits for the counters finds its work done.
std::atomic<uint32_t> hook_thread{0};
// -1 can't be a real count, so it shows that the hook has not run.
std::atomic<int> hook_saw_count{-1};
void record_thread_end() {
    hook_thread = GetCurrentThreadId();
    hook_saw_count = get_thread_counter(RTSP_THR_CLNT);
}

TEST(RtspThread, EndHookRunsOnTheThreadBeforeItsCountFalls) {
    const int base = get_thread_counter(RTSP_THR_CLNT);
    rtsp_set_thread_end_hook(record_thread_end);
    body_ctx ctx;
    uint32_t id = 0;
    HANDLE h = rtsp_create_thread(&ctx, counted_routine, &id, RTSP_THR_CLNT);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rtsp_thread_wait_exit(h, 10000), 0);
    EXPECT_TRUE(wait_until([&] { return get_thread_counter(RTSP_THR_CLNT) == base; }));
    // The hook is process-wide; it is removed so that threads of later tests don't call it.
    rtsp_set_thread_end_hook(nullptr);
    EXPECT_EQ(hook_thread.load(), id);
    // The ending thread still counts itself while the hook runs: with a base of 0 the hook reads
    // 1, and the counter returns to 0 afterwards.
    EXPECT_EQ(hook_saw_count.load(), base + 1);
    CloseHandle(h);
}

TEST(MemoryStat, ReportsCurrentAndMaximumValues) {
    char buffer[512];
    ASSERT_EQ(get_memory_stat(buffer, sizeof buffer), 0);
    const std::regex format(
        "Memory usage \\(current/max, in KB\\): total (\\d+)/(\\d+), resident (\\d+)/(\\d+), shared \\d+/\\d+, "
        "code \\d+/\\d+, lib \\d+/\\d+, data \\d+/\\d+");
    // The matches point into buffer, so it must stay unchanged until the last of them is read.
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(buffer, m, format)) << buffer;
    EXPECT_GT(std::stoul(m[1].str()), 0u);
    // The maximum is raised to the current value before the report is printed, so it can't be the
    // smaller one.
    EXPECT_GE(std::stoul(m[2].str()), std::stoul(m[1].str()));
    EXPECT_GE(std::stoul(m[4].str()), std::stoul(m[3].str()));

    // A short buffer truncates the report without an error: size 10 leaves nine characters and the
    // terminating null.
    char small[10];
    EXPECT_EQ(get_memory_stat(small, sizeof small), 0);
    EXPECT_STREQ(small, "Memory us");
    EXPECT_EQ(get_memory_stat(nullptr, 10), -1);
    EXPECT_EQ(get_memory_stat(buffer, 0), -1);
}

}  // namespace
