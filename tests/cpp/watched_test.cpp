// Watched operations: the hash and the in-memory containers under a JobControl. A control changes
// nothing in what they make; it sees their progress up to the totals, and a cancellation from
// another thread or from the tick stops them, handing out nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container.h"
#include "job.h"
#include "known_answers.h"
#include "talvik.h"

namespace {

using talvik::JobControl;
using talvik::Outcome;

// Sixteen bytes, the length of a container salt. It is fixed so that two encryptions of the same
// plaintext can be compared byte for byte.
const std::string kSalt = "d&%D<(xdZS?6-sjV";

struct Freer {
    void operator()(void* p) const { std::free(p); }
};
using Hash = std::unique_ptr<char, Freer>;

// The watched hash, null unless it completed.
char* watched_hash(const char* password, int32_t cost, const char* salt, JobControl* control) {
    char* hash = nullptr;
    return talvik::hash_password(password, cost, salt, control, &hash) == Outcome::kOk ? hash
                                                                                         : nullptr;
}

// A buffer the core fills, left uninitialised as the binding's bytes objects are.
struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t len = 0;
    // The returned callable holds `this`, so the Buffer must stay where it is for as long as the
    // callable is used. It sets only `bytes`; the caller passes `len` to the core separately. A
    // size of 0 still gets one byte.
    talvik::ResultAllocator allocator() {
        return [this](uint64_t size) {
            bytes.reset(new uint8_t[size == 0 ? 1 : size]);
            return bytes.get();
        };
    }
    std::string text() const { return std::string(reinterpret_cast<const char*>(bytes.get()), len); }
};

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// i * 167 alone would repeat every 256 bytes; adding i / 251 makes byte 256 a 1 where byte 0 is 0.
// The whole repeats after 251 * 256 = 64256 bytes, which does not divide 1 MiB, so swapped blocks
// or slices would show.
std::string pattern(std::size_t len) {
    std::string out(len, '\0');
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<char>((i * 167 + i / 251) % 256);
    return out;
}

// A control whose tick runs and lets the operation go on: the watched paths all run.
struct TickingControl {
    JobControl control;
    int ticks = 0;
    TickingControl() {
        // The tick captures `this`, so the struct is used in place: a copy's tick would still
        // count in the original.
        control.tick = [this] {
            ++ticks;
            return true;
        };
    }
};

// ---- the same output ---------------------------------------------------------------------------

TEST(WatchedOperations, KnownHashesAreUnchanged) {
    for (const auto& v : talvik_test::hash_vectors()) {
        TickingControl watched;
        const Hash got(
            watched_hash(v.password.c_str(), v.cost, v.salt.c_str(), &watched.control));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got.get()), v.hash) << "cost " << v.cost;
        EXPECT_EQ(watched.control.rounds_done(), uint64_t{1} << v.cost);
        EXPECT_EQ(watched.control.rounds_total(), uint64_t{1} << v.cost);
    }
}

TEST(WatchedOperations, KnownContainersAreUnchanged) {
    for (const auto& v : talvik_test::container_vectors()) {
        TickingControl sealing, opening;
        Buffer sealed, opened;
        ASSERT_EQ(talvik::encrypt_bytes_with_salt_into(u8(v.plaintext), v.plaintext.size(),
                                             v.password.c_str(), v.cost, v.salt,
                                             sealed.allocator(), &sealed.len, &sealing.control),
                  Outcome::kOk);
        EXPECT_EQ(sealed.text(), v.container);
        ASSERT_EQ(talvik::decrypt_bytes_into(u8(v.container), v.container.size(),
                                             v.password.c_str(), opened.allocator(), &opened.len,
                                             &opening.control),
                  Outcome::kOk);
        EXPECT_EQ(opened.text(), v.plaintext);
        for (const JobControl* c : {&sealing.control, &opening.control}) {
            EXPECT_EQ(c->rounds_done(), uint64_t{2} << v.cost);
            EXPECT_EQ(c->rounds_total(), uint64_t{2} << v.cost);
            EXPECT_EQ(c->bytes_done(), v.plaintext.size());
            EXPECT_EQ(c->bytes_total(), v.plaintext.size());
        }
    }
}

// Payloads around the slices the cipher is watched in: the block numbers go on across them.
class WatchedPayload : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WatchedPayload, SameContainerAndProgressToTheTotal) {
    const std::string plain = pattern(GetParam());
    Buffer reference, sealed, opened;
    ASSERT_EQ(talvik::encrypt_bytes_with_salt_into(u8(plain), plain.size(), "pw", 1, kSalt,
                                         reference.allocator(), &reference.len),
              Outcome::kOk);
    TickingControl sealing, opening;
    ASSERT_EQ(talvik::encrypt_bytes_with_salt_into(u8(plain), plain.size(), "pw", 1, kSalt,
                                         sealed.allocator(), &sealed.len, &sealing.control),
              Outcome::kOk);
    EXPECT_EQ(sealed.text(), reference.text());
    ASSERT_EQ(talvik::decrypt_bytes_into(sealed.bytes.get(), sealed.len, "pw", opened.allocator(),
                                         &opened.len, &opening.control),
              Outcome::kOk);
    EXPECT_EQ(opened.text(), plain);
    for (const JobControl* c : {&sealing.control, &opening.control}) {
        EXPECT_EQ(c->bytes_done(), plain.size());
        EXPECT_EQ(c->bytes_total(), plain.size());
        EXPECT_EQ(c->rounds_done(), 4u);
    }
}

constexpr std::size_t kMiB = 1024 * 1024;
// The lengths sit at and on either side of 1 MiB. The last one runs past three of them and ends in
// 1500 bytes, one full block of 1024 and a partial one of 476. Test names may hold only letters,
// digits and underscores, which "len" plus the number satisfies.
INSTANTIATE_TEST_SUITE_P(Lengths, WatchedPayload,
                         ::testing::Values(0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 1500),
                         [](const auto& info) { return "len" + std::to_string(info.param); });

TEST(WatchedOperations, WrongPasswordAndBadCostStayWhatTheyWere) {
    const std::string plain = pattern(5000);
    Buffer sealed, opened;
    ASSERT_EQ(talvik::encrypt_bytes_with_salt_into(u8(plain), plain.size(), "pw", 0, kSalt,
                                         sealed.allocator(), &sealed.len),
              Outcome::kOk);
    JobControl control;
    EXPECT_EQ(talvik::decrypt_bytes_into(sealed.bytes.get(), sealed.len, "other",
                                         opened.allocator(), &opened.len, &control),
              Outcome::kWrongPassword);
    EXPECT_EQ(talvik::encrypt_bytes_with_salt_into(u8(plain), plain.size(), "pw", 31, kSalt,
                                         opened.allocator(), &opened.len, &control),
              Outcome::kUnusableCost);
    char* hash = nullptr;
    EXPECT_EQ(talvik::hash_password("pw", 31, "salt", &control, &hash), Outcome::kUnusableCost);
    EXPECT_EQ(hash, nullptr);
    EXPECT_FALSE(control.cancelled());
}

// ---- when ticks come ----------------------------------------------------------------------------

struct TickDueCase {
    const char* name;
    int64_t started, ended, due;
};

class TickDue : public ::testing::TestWithParam<TickDueCase> {};

TEST_P(TickDue, FromTheEndOfTheLastTickByItsCost) {
    const TickDueCase& c = GetParam();
    EXPECT_EQ(talvik::next_tick_due(c.started, c.ended), c.due);
}

constexpr int64_t kInterval = JobControl::kTickIntervalNs;
constexpr int64_t kMs = 1'000'000;
INSTANTIATE_TEST_SUITE_P(
    Costs, TickDue,
    ::testing::Values(TickDueCase{"Free", 7, 7, 7 + kInterval},
                      TickDueCase{"CheaperThanAnInterval", 0, kMs / 2, kMs / 2 + kInterval},
                      TickDueCase{"WaitedForTheLock", 0, 5 * kMs, 5 * kMs + 45 * kMs},
                      TickDueCase{"SlowCallback", 100, 100 + 200 * kMs, 100 + 2000 * kMs},
                      TickDueCase{"ClockWentBack", 10 * kMs, 9 * kMs, 9 * kMs + kInterval}),
    [](const auto& info) { return std::string(info.param.name); });

// An operation of `work_ns` on a clock of its own, asking keep_going() every `step_ns` of work,
// with ticks that each take `tick_ns` of that clock: how many ticks ran, and their total time.
struct TickedRun {
    int ticks = 0;
    int64_t ticking_ns = 0;
    int64_t wall_ns = 0;
};
TickedRun run_ticked(int64_t work_ns, int64_t step_ns, int64_t tick_ns) {
    int64_t now = 1;
    TickedRun run;
    JobControl control;
    control.clock = [&now] { return now; };
    control.tick = [&] {
        ++run.ticks;
        now += tick_ns;
        run.ticking_ns += tick_ns;
        return true;
    };
    for (int64_t worked = 0; worked < work_ns; worked += step_ns) {
        EXPECT_TRUE(control.keep_going());
        now += step_ns;
    }
    run.wall_ns = now - 1;
    return run;
}

struct TickCostCase {
    const char* name;
    int64_t tick_ns;
};

class TickCost : public ::testing::TestWithParam<TickCostCase> {};

TEST_P(TickCost, TicksTakeAboutATenthOfTheTimeAndStillCome) {
    const int64_t tick_ns = GetParam().tick_ns;
    const int64_t work_ns = 10'000 * kMs;
    const int64_t step_ns = kMs / 10;
    const TickedRun run = run_ticked(work_ns, step_ns, tick_ns);
    // The work itself is all there is besides the ticks.
    EXPECT_EQ(run.wall_ns, work_ns + run.ticking_ns);
    // At most a tenth of the time in ticks besides the first, which comes before its cost is
    // known, give or take one step of work per tick...
    EXPECT_LE((run.ticking_ns - tick_ns) * 10, run.wall_ns + run.ticks * step_ns * 10);
    // ...and as many as the spacing allows: a tick at least every interval, or every ten costs.
    const int64_t spacing = std::max(kInterval, JobControl::kTickCostFactor * tick_ns) + tick_ns;
    EXPECT_GE(run.ticks, run.wall_ns / (spacing + step_ns) - 1);
    EXPECT_LE(run.ticks, run.wall_ns / spacing + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Costs, TickCost,
    ::testing::Values(TickCostCase{"Free", 0}, TickCostCase{"TenMicroseconds", kMs / 100},
                      TickCostCase{"WaitForTheLock", 5 * kMs},
                      TickCostCase{"TenMilliseconds", 10 * kMs},
                      TickCostCase{"TwoHundredMilliseconds", 200 * kMs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TickSchedule, AnOperationShorterThanAnIntervalNeverTicks) {
    const TickedRun run = run_ticked(kInterval - kMs, kMs / 10, 0);
    EXPECT_EQ(run.ticks, 0);
}

// ---- stopping ----------------------------------------------------------------------------------

// One long operation under a control: true when it completed, false when it reported a
// cancellation (null hash, kCancelled) and handed nothing out.
struct LongCall {
    const char* name;
    std::function<bool(JobControl&)> run;
    std::function<void()> prepare = [] {};  // makes its input, before anything is timed
};

const std::string& big_plaintext() {
    // Built on the first call and kept until the program ends, so the 256 MiB are filled only once
    // however many tests use them.
    static const std::string plain(256 * kMiB, '\0');
    return plain;
}

bool hash_with_salt(JobControl& control, const std::string& salt) {
    const Hash h(watched_hash("pw", 26, salt.c_str(), &control));
    return h != nullptr;
}

bool encrypt_big(JobControl& control) {
    Buffer out;
    out.len = 7;
    const std::string& plain = big_plaintext();
    const Outcome code = talvik::encrypt_bytes_with_salt_into(u8(plain), plain.size(), "pw", 0, kSalt,
                                                    out.allocator(), &out.len, &control);
    EXPECT_TRUE(code == Outcome::kOk || (code == Outcome::kCancelled && out.len == 7))
        << static_cast<int>(code);
    return code == Outcome::kOk;
}

const LongCall kLongCalls[] = {
    {"HashCost26", [](JobControl& c) { return hash_with_salt(c, kSalt); }},
    {"HashCost26LongSalt", [](JobControl& c) { return hash_with_salt(c, std::string(255, 's')); }},
    {"EncryptBytes256MiB", encrypt_big, [] { big_plaintext(); }},
};

class StoppedCall : public ::testing::TestWithParam<LongCall> {};

// Each call lasts minutes unless it is stopped: ending without completing is the stop's doing.
TEST_P(StoppedCall, CancelFromAnotherThreadStopsIt) {
    GetParam().prepare();
    // The other thread cancels at the call's first tick, which waits for it: the cancel comes
    // while the call works, with most of the work still to do.
    JobControl control;
    std::promise<void> ticked, cancelled;
    bool told = false;
    control.tick = [&, done = cancelled.get_future().share()] {
        if (!told) {
            told = true;
            ticked.set_value();
            done.wait();
        }
        return true;
    };
    std::thread canceller([&, under_way = ticked.get_future()] {
        under_way.wait();
        control.cancel();
        cancelled.set_value();
    });
    const bool completed = GetParam().run(control);
    canceller.join();
    ASSERT_FALSE(completed);
    EXPECT_TRUE(control.cancelled());
    EXPECT_LT(control.rounds_done() + control.bytes_done(),
              control.rounds_total() + control.bytes_total());
}

TEST_P(StoppedCall, TickReturningFalseStopsIt) {
    JobControl control;
    int ticks = 0;
    control.tick = [&] {
        ++ticks;
        return false;
    };
    EXPECT_FALSE(GetParam().run(control));
    EXPECT_TRUE(control.cancelled());
    // The first false is final: the operation must not ask again on its way out.
    EXPECT_EQ(ticks, 1);
}

TEST_P(StoppedCall, AlreadyCancelledControlStopsItBeforeItsFirstTick) {
    JobControl control;
    control.cancel();
    int ticks = 0;
    control.tick = [&] {
        ++ticks;
        return true;
    };
    EXPECT_FALSE(GetParam().run(control));
    EXPECT_EQ(ticks, 0);
}

// Each test is named after its entry's `name`, so those names must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Calls, StoppedCall, ::testing::ValuesIn(kLongCalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
