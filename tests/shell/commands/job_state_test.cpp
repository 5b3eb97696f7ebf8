/*
 * Tests the cancel protocol shared by ScanState and ProxyState, and the cancel_scan and
 * cancel_proxy commands built on it. A job installs a fresh CancelFlag; a second install sets and
 * drops the previous one; release empties the state only for the flag it holds; cancel sets the
 * held flag and keeps it installed. Copies of a CancelFlag share one flag, and holders() counts
 * them. on_set registers a watch that runs when the flag is set, or at once if it already is, and
 * no longer runs once its CancelWatch is gone. The command tests call through Harness and compare
 * show's text.
 */
#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "shell/commands/command_harness.hpp"

namespace vls {
namespace {

using test::Harness;
using test::show;

// Each row of the job state's table, starting from the state it names.
TEST(JobStateProtocol, InstallIntoEmptyHoldsTheNewFlag) {
    ScanState state;
    const CancelFlag f = state.install_cancel_flag();
    EXPECT_TRUE(state.holds(f));
    EXPECT_FALSE(f.is_set());
}

TEST(JobStateProtocol, SecondInstallSetsTheOldFlagAndHoldsTheNew) {
    ScanState state;
    const CancelFlag f = state.install_cancel_flag();
    const CancelFlag g = state.install_cancel_flag();
    EXPECT_TRUE(f.is_set());
    EXPECT_FALSE(g.is_set());
    EXPECT_TRUE(state.holds(g));
    EXPECT_FALSE(state.holds(f));
    // The state let go of the old flag: only this test still holds it.
    EXPECT_EQ(f.holders(), 1);
}

TEST(JobStateProtocol, ReleaseOfTheInstalledFlagEmptiesTheState) {
    ProxyState state;
    const CancelFlag f = state.install_cancel_flag();
    // Two holders: the state and the test's copy.
    EXPECT_EQ(f.holders(), 2);
    state.release_cancel_flag(f);
    EXPECT_FALSE(state.has_flag());
    EXPECT_FALSE(f.is_set());
    // Release drops the state's hold without setting the flag.
    EXPECT_EQ(f.holders(), 1);
}

TEST(JobStateProtocol, LateReleaseOfASupersededFlagKeepsTheNewerOne) {
    ScanState state;
    const CancelFlag f = state.install_cancel_flag();
    const CancelFlag g = state.install_cancel_flag();
    // f was replaced by g, so a late release of f must leave g installed and unset; otherwise a
    // finishing older job would strip the newer job's flag.
    state.release_cancel_flag(f);
    EXPECT_TRUE(state.holds(g));
    EXPECT_FALSE(g.is_set());
    // A flag equal in value (both false) but not the same object is not ours.
    const CancelFlag stranger;
    state.release_cancel_flag(stranger);
    EXPECT_TRUE(state.holds(g));
}

TEST(JobStateProtocol, CancelSetsTheInstalledFlagAndLeavesItInstalled) {
    ScanState state;
    // Cancel with nothing installed does nothing and creates no flag.
    state.cancel();
    EXPECT_FALSE(state.has_flag());
    const CancelFlag f = state.install_cancel_flag();
    state.cancel();
    // A repeated cancel is harmless and does not uninstall the flag.
    state.cancel();
    EXPECT_TRUE(f.is_set());
    EXPECT_TRUE(state.holds(f));
    state.release_cancel_flag(f);
    EXPECT_FALSE(state.has_flag());
}

TEST(CancelWatches, ActOnceOnSetAtOnceWhenAlreadySetAndNeverOnceEnded) {
    const CancelFlag flag;
    int live = 0, ended = 0;
    {
        // The watch is destroyed at the closing brace, so setting the flag later never reaches it
        // and ended stays 0.
        const CancelWatch gone = flag.on_set([&] { ++ended; });
    }
    const CancelWatch watch = flag.on_set([&] { ++live; });
    EXPECT_EQ(live, 0);
    const CancelFlag copy = flag;  // copies share the flag and its watches
    // Setting through either copy sets the same flag; the second set does not rerun the watch, so
    // live ends at 1.
    copy.set();
    flag.set();
    EXPECT_EQ(live, 1);
    EXPECT_EQ(ended, 0);
    int late = 0;
    // Watching a flag that is already set runs the callback inside on_set.
    const CancelWatch after = flag.on_set([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// A job state's cancel runs the watches of the installed flag, and a newer
// job's install runs those of the flag it replaces.
TEST(CancelWatches, RunWhenTheStateCancelsOrReplacesTheFlag) {
    ProxyState state;
    int older = 0, newer = 0;
    const CancelFlag first = state.install_cancel_flag();
    const CancelWatch w1 = first.on_set([&] { ++older; });
    const CancelFlag second = state.install_cancel_flag();
    const CancelWatch w2 = second.on_set([&] { ++newer; });
    // Installing second set first, which ran w1 at that moment.
    EXPECT_EQ(older, 1);
    EXPECT_EQ(newer, 0);
    state.cancel();
    EXPECT_EQ(newer, 1);
}

TEST(CancelCommands, AnswerNullWithNoJobAndLeaveTheStateEmpty) {
    Harness h;
    EXPECT_EQ(show(h.call("cancel_scan")), "ok null");
    EXPECT_EQ(show(h.call("cancel_proxy")), "ok null");
    EXPECT_FALSE(h.scan_state.has_flag());
    EXPECT_FALSE(h.proxy_state.has_flag());
}

TEST(CancelCommands, EachSetsOnlyItsOwnKind) {
    struct Case {
        const char* command;
        bool scan_set;
        bool proxy_set;
    };
    // Each command runs on a fresh Harness with both kinds installed; only the named kind's flag
    // is set, and both remain installed.
    const Case cases[] = {{"cancel_scan", true, false}, {"cancel_proxy", false, true}};
    for (const auto& c : cases) {
        Harness h;
        const CancelFlag scan = h.scan_state.install_cancel_flag();
        const CancelFlag proxy = h.proxy_state.install_cancel_flag();
        EXPECT_EQ(show(h.call(c.command)), "ok null") << c.command;
        EXPECT_EQ(scan.is_set(), c.scan_set) << c.command;
        EXPECT_EQ(proxy.is_set(), c.proxy_set) << c.command;
        EXPECT_TRUE(h.scan_state.holds(scan)) << c.command;
        EXPECT_TRUE(h.proxy_state.holds(proxy)) << c.command;
    }
}

TEST(CancelCommands, LateCancelDoesNotReachTheNextJob) {
    Harness h;
    const CancelFlag first = h.scan_state.install_cancel_flag();
    // The flag is released before the cancel, so the cancel finds an empty state, answers null and
    // sets nothing; the next install then starts unset.
    h.scan_state.release_cancel_flag(first);
    EXPECT_EQ(show(h.call("cancel_scan")), "ok null");
    const CancelFlag next = h.scan_state.install_cancel_flag();
    EXPECT_FALSE(first.is_set());
    EXPECT_FALSE(next.is_set());
}

}  // namespace
}  // namespace vls
