// Events, critical sections, semaphore locks, clocks and the user name.
#include "FromWin.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "guards.h"
#include "runtime_test_util.h"

using namespace std::chrono;
using zmr_runtime_test::log_capture;

namespace {

// Runs Windows-style event, lock, clock and user-name calls and compares their results with fixed
// expectations. The table of wait_case rows feeds one parameterised event test, while the other
// tests build their own objects. Events are mostly owned by a handle_ref, which closes them when
// the test ends. Helper threads capture the test's locals by reference, so they are joined before
// their results are read.
struct wait_case {
    const char *what;
    int manual_reset;
    int initial_state;
    int timeout_ms;
    int expected;
    int state_after;  // as seen by a second, non-waiting check
};

class EventWait : public ::testing::TestWithParam<wait_case> {};

TEST_P(EventWait, ResultAndStateAfterwards) {
    const wait_case &c = GetParam();
    zmr::handle_ref ev(CreateEvent(nullptr, c.manual_reset, c.initial_state, nullptr));
    // The cast below dereferences the pointer, so a null event has to end the test here.
    ASSERT_TRUE(ev);
    EXPECT_EQ(WaitForSingleObject(ev.get(), c.timeout_ms), c.expected);
    // Reading the field leaves the event untouched; a second wait would itself clear a signalled
    // auto-reset event.
    auto *obj = static_cast<handle_obj_t *>(ev.get());
    EXPECT_EQ(obj->state, c.state_after);
}

// Columns follow wait_case. In {0, 1, 0, 1, 0} an auto-reset event starts signalled, so a wait
// with time-out 0 returns 1 and leaves state 0; the same row with manual reset leaves state 1.
INSTANTIATE_TEST_SUITE_P(
    Event, EventWait,
    ::testing::Values(wait_case{"manual_signalled_stays", 1, 1, 0, 1, 1},
                      wait_case{"manual_signalled_with_wait", 1, 1, 100, 1, 1},
                      wait_case{"auto_signalled_clears", 0, 1, 0, 1, 0},
                      wait_case{"auto_timeout_leaves_clear", 0, 0, 10, 0, 0},
                      wait_case{"manual_unsignalled_timeout", 1, 0, 10, 0, 0},
                      wait_case{"negative_timeout_checks_once", 1, 0, -5, 0, 0}),
    [](const ::testing::TestParamInfo<wait_case> &info) { return std::string(info.param.what); });

TEST(Event, ResetEventClearsManualEvent) {
    zmr::handle_ref ev(CreateEvent(nullptr, 1, 0, nullptr));
    ASSERT_EQ(SetEvent(ev.get()), 1);
    // This wait does not consume a manual event's signal, so the 0 expected at the end can only
    // come from ResetEvent.
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), 1);
    ASSERT_EQ(ResetEvent(ev.get()), 1);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), 0);
}

TEST(Event, TimedWaitLastsTheWholeTimeout) {
    // 1500 ms also exercises the carry of the deadline's microseconds into seconds.
    zmr::handle_ref ev(CreateEvent(nullptr, 1, 0, nullptr));
    auto start = steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(ev.get(), 1500), 0);
    auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // The lower bound tolerates waking 10 ms early; the upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 1490);
    EXPECT_LT(elapsed, 3000);
}

TEST(Event, SetEventWakesEveryWaiterOfAManualEvent) {
    zmr::handle_ref ev(CreateEvent(nullptr, 1, 0, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(ev.get(), 20000) == 1) woken.fetch_add(1);
        });
    auto start = steady_clock::now();
    // Some threads may not be waiting yet. The manual event stays signalled, so a late one still
    // gets 1.
    ASSERT_EQ(SetEvent(ev.get()), 1);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    // Waking only one waiter would keep the others until their 20 s time-outs.
    EXPECT_LT(duration_cast<seconds>(steady_clock::now() - start).count(), 10);
}

TEST(Event, OneSetReleasesOneWaiterOfAnAutoEvent) {
    zmr::handle_ref ev(CreateEvent(nullptr, 0, 0, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(ev.get(), 300) == 1) woken.fetch_add(1);
        });
    // If the set comes before either wait, the signal is kept for the first waiter. The other one
    // times out after 300 ms, so both joins finish and the count is 1 in either order.
    ASSERT_EQ(SetEvent(ev.get()), 1);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(Event, InvalidHandlesAreRefused) {
    log_capture log(7);
    handle_obj_t bogus{};  // magic 0
    // A refused wait gives -1, which keeps it apart from the 0 of a time-out; the other calls
    // refuse with 0.
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), -1);
    EXPECT_EQ(WaitForSingleObject(&bogus, 0), -1);
    EXPECT_EQ(SetEvent(nullptr), 0);
    EXPECT_EQ(SetEvent(&bogus), 0);
    EXPECT_EQ(ResetEvent(&bogus), 0);
    EXPECT_EQ(DestroyEvent(&bogus), 0);
    EXPECT_EQ(CloseHandle(nullptr), 0);
    EXPECT_EQ(CloseHandle(&bogus), 0);
    std::string text = log.drain();
    EXPECT_NE(text.find("[DOZ Evazu] "), std::string::npos);
    EXPECT_NE(text.find("<3> CloseHandle: NULL event handle\n"), std::string::npos);
    EXPECT_NE(text.find("<3> CloseHandle: invalid event handle\n"), std::string::npos);
}

TEST(Event, CloseHandleFreesTheEvent) {
    log_capture log(8);
    // A raw handle, because the test closes it itself and a handle_ref would close it a second
    // time.
    HANDLE ev = CreateEvent(nullptr, 1, 0, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(static_cast<handle_obj_t *>(ev)->ref_cnt, 1u);
    char expected[64];
    // Formatted before the close, while the pointer still names a live object.
    snprintf(expected, sizeof expected, "<8> CloseHandle ( %p )\n", ev);
    EXPECT_EQ(CloseHandle(ev), 1);
    EXPECT_NE(log.drain().find(expected), std::string::npos);
}

// An event set up in the caller's own storage has ref_cnt 0, unlike the 1 that CreateEvent gives,
// and is ended with DestroyEvent. That clears magic to 0, the value for which the handle calls
// above refuse an object.
TEST(Event, InitEventSetsFlagsWithoutReference) {
    handle_obj_t obj{};
    ASSERT_EQ(InitEvent(&obj, 1, 1), 1);
    EXPECT_EQ(obj.magic, HANDLE_MAGIC);
    EXPECT_EQ(obj.flags, HANDLE_FLAG_SYNC | HANDLE_FLAG_MANUAL_RESET);
    EXPECT_EQ(obj.ref_cnt, 0u);
    EXPECT_EQ(obj.state, 1);
    EXPECT_EQ(DestroyEvent(&obj), 1);
    EXPECT_EQ(obj.magic, 0u);
}

TEST(CriticalSection, PlainIsNotRecursiveAndTryEnterReportsBusy) {
    CRITICAL_SECTION cs;
    ASSERT_EQ(InitializeCriticalSection(&cs), 0);
    ASSERT_EQ(EnterCriticalSection(&cs), 0);
    int other = -1;
    // The attempt needs a second thread, since a recursive mutex would admit its owner again. Here
    // 0 means busy and 1 means entered, whereas EnterCriticalSection returns 0 on success.
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(LeaveCriticalSection(&cs), 0);
    EXPECT_EQ(TryEnterCriticalSection(&cs), 1);
    EXPECT_EQ(LeaveCriticalSection(&cs), 0);
    EXPECT_EQ(DeleteCriticalSection(&cs), 0);
}

TEST(CriticalSection, MtInitMakesRecursiveMutexes) {
    pthread_mutex_t a, b;
    ASSERT_EQ(mt_init(&a), 0);
    ASSERT_EQ(mt_init(&b), 0);  // the shared attribute serves later calls too
    for (pthread_mutex_t *m : {&a, &b}) {
        EXPECT_EQ(pthread_mutex_lock(m), 0);
        // A second lock by the owner would deadlock on a plain mutex. Each lock needs its own
        // unlock before the mutex may be destroyed.
        EXPECT_EQ(pthread_mutex_lock(m), 0);
        int other = -1;
        std::thread([&] { other = pthread_mutex_trylock(m); }).join();
        EXPECT_NE(other, 0);
        EXPECT_EQ(pthread_mutex_unlock(m), 0);
        EXPECT_EQ(pthread_mutex_unlock(m), 0);
        EXPECT_EQ(pthread_mutex_destroy(m), 0);
    }
}

TEST(Sm4, TakeAndReleaseActAsALock) {
    sm4_t sm;
    // The count starts at 1: the guard takes it to 0, so sem_trywait fails, and the end of the
    // block restores 1. Without that release the later sm4_take would block instead of failing.
    ASSERT_EQ(sm4_init(&sm, 1), 0);
    {
        zmr::sm4_guard guard(&sm);
        EXPECT_TRUE(guard.owns());
        EXPECT_NE(sem_trywait(&sm), 0);  // taken
    }
    EXPECT_EQ(sm4_take(&sm), 0);  // released by the guard
    EXPECT_EQ(sm4_release(&sm), 0);
    EXPECT_EQ(sm4_destroy(&sm), 0);
}

TEST(Time, SleepWaitsAndTimeGetTimeFollowsTheClock) {
    auto start = steady_clock::now();
    EXPECT_EQ(Sleep(30), 0);
    // The cast truncates, so a sleep measured as 29.9 ms counts as 29.
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 29);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The product needs 64 bits; the final cast keeps the milliseconds modulo 2^32. For 1700000000
    // s that is 1700000000000 ms, reduced to 3487918080.
    uint32_t expected = static_cast<uint32_t>((static_cast<uint64_t>(tv.tv_sec) * 1000000u + tv.tv_usec) / 1000u);
    uint32_t got = timeGetTime();
    // Unsigned subtraction survives the wrap: expected 4294967295 and got 4 differ by 5.
    EXPECT_LT(static_cast<uint32_t>(got - expected), 1000u);  // wraps like the clock itself
}

TEST(Identity, GetUserNameNeedsRoomForTheTerminator) {
    struct passwd *pw = getpwuid(geteuid());
    if (pw == nullptr || pw->pw_name == nullptr || pw->pw_name[0] == '\0') GTEST_SKIP() << "no user entry";
    // Copied because getpwuid returns static storage that a later lookup may overwrite.
    const std::string name = pw->pw_name;

    char buffer[256];
    // The filler shows whether a refused call wrote to the start of the buffer.
    memset(buffer, 'x', sizeof buffer);
    unsigned long size = name.size();  // exactly the name, no room for the terminator
    EXPECT_EQ(GetUserName(buffer, &size), 0);
    EXPECT_EQ(size, name.size());
    EXPECT_EQ(buffer[0], 'x');

    // The size counts the terminator: for "root", 4 is refused and 5 accepted, and size keeps its
    // value both times.
    size = name.size() + 1;
    EXPECT_EQ(GetUserName(buffer, &size), 1);
    EXPECT_EQ(size, name.size() + 1);
    EXPECT_EQ(std::string(buffer), name);
}

}  // namespace
