/*
 * Exercises the three ways vls::process runs an external program. run_collecting returns an
 * Outcome plus the child's output and error text, run_discarding returns only the Outcome, and
 * StreamingRun lets the caller read output by lines or exact byte counts, then kill or wait. Each
 * test writes a small shell script into a ScratchDir and runs it through one or all three kinds,
 * often from a table of lambdas so that one set of expectations covers every kind. The checks
 * cover what the child saw (arguments, descriptors, process group) and what the caller got back
 * (Outcome kind and code, collected text). Pid files and time bounds detect grandchildren left
 * alive and runs left blocked on pipes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "media/process.hpp"
#include "media_support.hpp"

namespace vls::process {
namespace {

using test::ScratchDir;

// Prefixes `body` with a /bin/sh shebang, writes it under `name` in `dir` and returns the path,
// which the tests hand straight to a run as the program; the outcome table reuses one name per
// case, relying on each write replacing the previous script.
std::string script(const ScratchDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    test::write_script(path, "#!/bin/sh\n" + body);
    return path;
}

// True only when waitpid fails with ECHILD, meaning `pid` is no longer a child awaiting
// collection; a child still running makes WNOHANG return 0 and a zombie makes it return the pid,
// and both give false.
bool reaped(int pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Arguments that a shell, a quoting layer or a naive splitter would change.
const std::vector<std::string> kTrickyArgs = {
    "plain",       "two words",      "  leading and trailing  ", "",           "it's",   "say \"hi\"",
    "back\\slash", "C:\\Users\\o'Neil\\My Videos\\a.mp4",         "$HOME",      "*",      "a;b|c&d",
    "`date`",      "line\nbreak",    "tab\there",                "ünïcödé ✓", "-v",     "--",
};

// The same recording script goes through four entry points: owned strings collected, borrowed
// views collected, discarded and streamed. Each time the record must equal kTrickyArgs, so an
// empty argument, an embedded newline or a leading "-" must each arrive as exactly one argv entry.
TEST(ProcessArgs, EveryKindOfRunPassesArgumentsUnchanged) {
    ScratchDir dir;
    const std::string record = dir.file("args");
    // printf '%s\0' ends every argument with a NUL byte, which no argument can contain, so
    // splitting the record on NUL recovers the argv the shell received; the record path sits in
    // single quotes, so it must not contain one.
    const std::string tool = script(dir, "record", "printf '%s\\0' \"$@\" > '" + record + "'\n");

    {
        const Collected run = run_collecting(tool, kTrickyArgs);
        ASSERT_TRUE(run.end.success());
        EXPECT_EQ(test::split_nul(test::read_file(record)), kTrickyArgs) << "collecting";
    }
    {
        // Removing the record before each run keeps a run that never starts the script from
        // passing on the previous run's file.
        std::filesystem::remove(record);
        // The views borrow from kTrickyArgs, which outlives the call; this reaches the span<const
        // string_view> overload instead of the vector one.
        std::vector<std::string_view> borrowed(kTrickyArgs.begin(), kTrickyArgs.end());
        const Collected run = run_collecting(tool, std::span<const std::string_view>(borrowed));
        ASSERT_TRUE(run.end.success());
        EXPECT_EQ(test::split_nul(test::read_file(record)), kTrickyArgs) << "collecting, borrowed";
    }
    {
        std::filesystem::remove(record);
        ASSERT_TRUE(run_discarding(tool, kTrickyArgs).success());
        EXPECT_EQ(test::split_nul(test::read_file(record)), kTrickyArgs) << "discarding";
    }
    {
        std::filesystem::remove(record);
        // started() is asserted before wait() so that a start failure shows up as such rather than
        // as an unexpected Outcome.
        StreamingRun run(tool, kTrickyArgs);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait().success());
        EXPECT_EQ(test::split_nul(test::read_file(record)), kTrickyArgs) << "streaming";
    }
}

TEST(ProcessCollecting, ReadsBothPipesTogetherSoNeitherBlocksTheChild) {
    // Far more than a pipe holds on each stream, interleaved: reading one
    // stream to its end before the other would leave the child stuck.
    ScratchDir dir;
    // The streams alternate stderr, stdout, stderr, then stdout, so the expected texts also check
    // order within each stream: err must be all e's followed by all E's, out all o's followed by
    // "tail\n".
    const std::string tool = script(dir, "noisy",
                                    "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                    "head -c 300000 /dev/zero | tr '\\0' o\n"
                                    "head -c 300000 /dev/zero | tr '\\0' E >&2\n"
                                    "echo tail\n");
    const Collected run = run_collecting(tool, {});
    ASSERT_EQ(run.end.kind, Outcome::Kind::exited);
    EXPECT_EQ(run.end.code, 0);
    EXPECT_EQ(run.out, std::string(300000, 'o') + "tail\n");
    EXPECT_EQ(run.err, std::string(300000, 'e') + std::string(300000, 'E'));
}

TEST(ProcessCollecting, ManyErrorLinesLittleOutputCompletes) {
    ScratchDir dir;
    // Twenty thousand short stderr lines and one stdout line: the child finishes only if the error
    // pipe keeps being emptied while stdout stays silent.
    const std::string tool =
        script(dir, "chatty", "i=0; while [ $i -lt 20000 ]; do echo \"warning $i\" >&2; i=$((i+1)); done\necho ok\n");
    const Collected run = run_collecting(tool, {});
    ASSERT_TRUE(run.end.success());
    EXPECT_EQ(run.out, "ok\n");
    // Counting newlines checks that no line was lost, and the first and last lines check that
    // order is kept at both ends.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 20000);
    EXPECT_TRUE(run.err.starts_with("warning 0\n"));
    EXPECT_TRUE(run.err.ends_with("warning 19999\n"));
}

// Every script runs through all three kinds, so kind, code, success() and ran() must agree between
// them.
TEST(ProcessOutcome, NamesHowTheChildEnded) {
    struct Case {
        const char* body;
        Outcome::Kind kind;
        int code;
        bool success;
    };
    // For a signal death the code is the signal number itself, not a shell-style 128+n; `kill $$`
    // signals the script's own shell so it dies by the signal instead of exiting. success() is
    // true only for exit 0.
    const Case cases[] = {
        {"exit 0\n", Outcome::Kind::exited, 0, true},
        {"exit 3\n", Outcome::Kind::exited, 3, false},
        {"exit 255\n", Outcome::Kind::exited, 255, false},
        {"kill -TERM $$\n", Outcome::Kind::signaled, SIGTERM, false},
        {"kill -KILL $$\n", Outcome::Kind::signaled, SIGKILL, false},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string tool = script(dir, "end", c.body);
        // Each temporary StreamingRun is waited for within the full expression that creates it,
        // before it is destroyed.
        const Outcome ends[] = {run_collecting(tool, {}).end, run_discarding(tool, {}), StreamingRun(tool, {}).wait()};
        for (const Outcome& end : ends) {
            EXPECT_EQ(end.kind, c.kind) << c.body;
            EXPECT_EQ(end.code, c.code) << c.body;
            EXPECT_EQ(end.success(), c.success) << c.body;
            EXPECT_TRUE(end.ran()) << c.body;
        }
    }
}

// A program that cannot be started must give failed_to_start with the errno of the failed start as
// its code and ran() false, never a child exit code.
TEST(ProcessStart, FailureCarriesTheSystemError) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("a-folder"));
    const std::string not_executable = dir.file("plain.txt");
    // The file has a valid shebang but is written with write_file rather than write_script, and
    // the test expects EACCES for it, so it lacks execute permission.
    test::write_file(not_executable, "#!/bin/sh\necho hi\n");
    struct Case {
        std::string program;
        int error;
    };
    // A missing path, a bare name absent from PATH and an empty name each give ENOENT; a directory
    // and a file without execute permission each give EACCES.
    const Case cases[] = {
        {"/no/such/dir/tool", ENOENT},
        {"vls-no-such-program-on-path", ENOENT},
        {"", ENOENT},
        {dir.file("a-folder"), EACCES},
        {not_executable, EACCES},
    };
    for (const Case& c : cases) {
        const Collected collected = run_collecting(c.program, {"x"});
        EXPECT_EQ(collected.end.kind, Outcome::Kind::failed_to_start) << c.program;
        EXPECT_EQ(collected.end.code, c.error) << c.program;
        EXPECT_FALSE(collected.end.ran());

        const Outcome discarded = run_discarding(c.program, {"x"});
        EXPECT_EQ(discarded.kind, Outcome::Kind::failed_to_start) << c.program;
        EXPECT_EQ(discarded.code, c.error) << c.program;

        // A StreamingRun that never started must act like an ended run: pid -1, read_line false,
        // read_exact 0 bytes, kill with nothing to reach, and wait repeating the start error.
        StreamingRun streaming(c.program, {"x"});
        EXPECT_FALSE(streaming.started()) << c.program;
        EXPECT_EQ(streaming.start_error(), c.error) << c.program;
        EXPECT_EQ(streaming.pid(), -1);
        std::string line;
        EXPECT_FALSE(streaming.read_line(line));
        char byte;
        EXPECT_EQ(streaming.read_exact(&byte, 1), 0u);
        streaming.kill();
        const Outcome end = streaming.wait();
        EXPECT_EQ(end.kind, Outcome::Kind::failed_to_start);
        EXPECT_EQ(end.code, c.error);
    }
}

TEST(ProcessStart, BareNameIsSearchedOnThePath) {
    // "echo" contains no slash, so it is found through PATH; the output proves the program found
    // there ran with the argument.
    const Collected run = run_collecting("echo", {"found on the path"});
    ASSERT_TRUE(run.end.success());
    EXPECT_EQ(run.out, "found on the path\n");
}

TEST(ProcessStreams, EachKindGetsItsOwnStandardStreams) {
    // What the child's descriptors 0, 1 and 2 are, as the child sees them,
    // then its process id and its group. The test process's own standard
    // input is a pipe here, which no kind of run may hand on.
    ScratchDir dir;
    const std::string record = dir.file("fds.txt");
    // Each fd is read through readlink on /proc, giving "/dev/null", a "pipe:[inode]" name or a
    // file path; field 5 of /proc/$$/stat is the process group id, and $$ the pid. cut splits at
    // spaces, which holds because the script name "fds" has none.
    const std::string tool = script(dir, "fds",
                                    "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
                                    "err=$(readlink /proc/$$/fd/2)\n"
                                    "printf '%s\\n' \"$in\" \"$out\" \"$err\" $$ \"$(cut -d' ' -f5 /proc/$$/stat)\" > '" +
                                        record + "'\n");
    // Splits the record at newlines; text after the last newline would be dropped, which loses
    // nothing because printf ends every value with one.
    auto lines = [&]() {
        std::vector<std::string> out;
        std::string text = test::read_file(record), line;
        for (char c : text) {
            if (c == '\n') out.push_back(line), line.clear();
            else line += c;
        }
        return out;
    };
    // Held for the whole loop so that a child inheriting the test's fd 0 would show a pipe instead
    // of /dev/null.
    const test::StdinPipe own_stdin("q\n");

    struct Kind {
        const char* name;
        std::function<Outcome()> run;
        const char* out;  // what fd 1 and 2 are: "pipe:" or "/dev/null"
    };
    // Collecting and streaming give stdout and stderr a pipe each, discarding points both at
    // /dev/null, and every kind must give stdin /dev/null.
    const Kind kinds[] = {
        {"collecting", [&] { return run_collecting(tool, {}).end; }, "pipe:"},
        {"discarding", [&] { return run_discarding(tool, {}); }, "/dev/null"},
        {"streaming", [&] { return StreamingRun(tool, {}).wait(); }, "pipe:"},
    };
    for (const Kind& kind : kinds) {
        std::filesystem::remove(record);
        const Outcome end = kind.run();
        ASSERT_TRUE(end.success()) << kind.name << " " << static_cast<int>(end.kind) << " " << end.code;
        const auto seen = lines();
        ASSERT_EQ(seen.size(), 5u) << kind.name;
        EXPECT_EQ(seen[0], "/dev/null") << kind.name;
        EXPECT_TRUE(seen[1].starts_with(kind.out)) << kind.name << ": " << seen[1];
        EXPECT_TRUE(seen[2].starts_with(kind.out)) << kind.name << ": " << seen[2];
        // Two different pipe names (different inodes) show that stdout and stderr were not merged
        // into one pipe.
        if (std::string(kind.out) == "pipe:") EXPECT_NE(seen[1], seen[2]) << kind.name;
        // A group id equal to the pid means the child leads its own group; differing from the
        // test's group means a kill sent to that group cannot reach the test.
        EXPECT_EQ(seen[4], seen[3]) << kind.name << ": the child leads a process group of its own";
        EXPECT_NE(seen[4], std::to_string(::getpgrp())) << kind.name;
    }
}

// A tool that lists the descriptors it was started with into `record`,
// as "ls -l" shows them ("{number} -> {what it names}").
std::string descriptor_lister(const ScratchDir& dir, const std::string& record) {
    // exec lets ls itself be the process that inherited the descriptors, so /proc/self/fd lists
    // them and not the shell's; the redirection makes fd 1 the record file, so only its number is
    // meaningful.
    return script(dir, "fds-all", "exec ls -l /proc/self/fd > '" + record + "'\n");
}

// The numbers in the record of descriptor_lister, and what each names,
// less the folder that the listing itself reads.
std::map<int, std::string> listed_descriptors(const std::string& record) {
    // In "ls -l" output each descriptor is a symlink line ending "N -> target"; lines without the
    // arrow, such as the "total" header, are skipped.
    std::map<int, std::string> fds;
    std::istringstream lines(test::read_file(record));
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // rfind from just before the arrow finds the space in front of the number: in a line
        // ending "x 3 -> /dev/null", the text between that space and the arrow is "3".
        const auto number = line.rfind(' ', arrow - 1);
        const std::string target = line.substr(arrow + 4);
        // The directory ls opens to read /proc/self/fd appears as one extra descriptor naming
        // ".../fd"; dropping it leaves only what the child was started with.
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        fds[std::atoi(line.substr(number + 1, arrow - number - 1).c_str())] = target;
    }
    return fds;
}

TEST(ProcessDescriptors, AChildGetsItsStandardStreamsAndWhatItIsHandedOnly) {
    // One descriptor of the test process without close-on-exec, as an
    // application started with `7>file` holds it, and one that the run hands
    // on.
    ScratchDir dir;
    const std::string record = dir.file("fds.txt");
    const std::string tool = descriptor_lister(dir, record);
    test::write_file(dir.file("inherited"), "");
    test::write_file(dir.file("handed"), "");
    // F_DUPFD places the copy at 40 or above without close-on-exec, so a plain exec would pass it
    // on; it stays out of the child only if the run closes it itself.
    const int inherited = ::fcntl(::open(dir.file("inherited").c_str(), O_RDONLY | O_CLOEXEC), F_DUPFD, 40);
    // This copy keeps close-on-exec, so it reaches the child only if the run makes an exception
    // for descriptors in kept_open, and the test expects it there under the same number.
    const int handed = ::fcntl(::open(dir.file("handed").c_str(), O_RDONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 50);
    ASSERT_GE(inherited, 40);
    ASSERT_GE(handed, 50);
    // Confirms the precondition that an exec on its own would pass `inherited` to the child.
    ASSERT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
    const std::vector<int> kept = {handed};
    struct Kind {
        const char* name;
        std::function<Outcome(std::span<const int> kept_open)> run;
    };
    const Kind kinds[] = {
        {"collecting", [&](std::span<const int> k) { return run_collecting(tool, {}, k).end; }},
        {"discarding", [&](std::span<const int>) { return run_discarding(tool, {}); }},
        {"streaming", [&](std::span<const int> k) { return StreamingRun(tool, {}, k).wait(); }},
    };
    for (const Kind& kind : kinds) {
        for (const bool hand : {false, true}) {
            // run_discarding takes no kept_open list, so only the case without one applies.
            if (hand && std::string(kind.name) == "discarding") continue;  // it hands nothing on
            SCOPED_TRACE(std::string(kind.name) + (hand ? ", handing one on" : ""));
            std::filesystem::remove(record);
            ASSERT_TRUE(kind.run(hand ? std::span<const int>(kept) : std::span<const int>()).success());
            const std::map<int, std::string> fds = listed_descriptors(record);
            std::vector<int> numbers;
            for (const auto& [fd, what] : fds) numbers.push_back(fd);
            // The child must see exactly 0, 1, 2 and, when one is handed, that number; `inherited`
            // must be absent in every case.
            EXPECT_EQ(numbers, hand ? std::vector<int>({0, 1, 2, handed}) : std::vector<int>({0, 1, 2}));
            // Guards the lookup so that .at does not throw when the numbers already differ.
            if (hand && fds.contains(handed)) {
                // Comparing the target with the path shows the child holds the same open file
                // under that number, not some other file.
                EXPECT_EQ(fds.at(handed), dir.file("handed"));
            }
        }
    }
    ::close(inherited);
    ::close(handed);
}

// Runs `body` in a child of the test process whose descriptors `closed`
// are closed, as an application started with them closed (`<&-`) has them;
// answers what `body` answered, or "(exit {status})".
std::string with_standard_streams_closed(std::initializer_list<int> closed, const std::function<std::string()>& body) {
    // The answer pipe carries body's text from the forked child back to the parent; O_CLOEXEC
    // keeps both ends out of any tool that body starts.
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return "(no pipe)";
    // Out of the way of the numbers that are about to be closed.
    const int writer = ::fcntl(answer[1], F_DUPFD_CLOEXEC, 20);
    ::close(answer[1]);
    // The forked copy runs the library in a process whose standard streams really are closed,
    // while the test process keeps its own.
    const pid_t child = ::fork();
    if (child == 0) {
        // Closing only in the child frees those numbers there, so the run's own pipes may land on
        // 0, 1 or 2 when they are opened.
        for (int fd : closed) ::close(fd);
        // body reports through a returned string because gtest checks failing inside the forked
        // copy would not reach the parent's report.
        const std::string text = body();
        (void)!::write(writer, text.data(), text.size());
        ::_exit(0);
    }
    ::close(writer);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes when the child's writer closes at its exit; the parent
    // closed its own copy above, or the read would never end.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed or exited nonzero answers "(exit N)" with the raw wait status, which
    // can never equal an expected answer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(exit " + std::to_string(status) + ")";
    return text;
}

TEST(ProcessDescriptors, AnApplicationStartedWithStandardStreamsClosedStillGivesEachToolItsOwn) {
    // The pipes of a run opened while 0, 1 or 2 is free take those numbers
    // unless they are kept clear of them, and the child's standard streams
    // would then replace them: the one that reports a failed start is lost
    // under a child whose outputs go to the null device.
    ScratchDir dir;
    // `|| true` keeps the script going when read finds its input empty or absent, so "out:" is
    // expected with nothing after it.
    const std::string tool = script(dir, "talk", "read line || true\necho \"out:$line\"\necho err >&2\n");
    for (const auto closed : {std::initializer_list<int>{0}, std::initializer_list<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size() == 1 ? "standard input closed" : "all three closed");
        EXPECT_EQ(with_standard_streams_closed(closed,
                                               [&] {
                                                   // "ok out:\nerr\n" shows that the child's stdout and
                                                   // stderr reached their own pipes and that neither
                                                   // pipe took the place of a standard stream.
                                                   const Collected run = run_collecting(tool, {});
                                                   return std::string(run.end.success() ? "ok " : "failed ") +
                                                          run.out + run.err;
                                               }),
                  "ok out:\nerr\n")
            << "collecting";
        EXPECT_EQ(with_standard_streams_closed(closed,
                                               [&] {
                                                   StreamingRun run(tool, {});
                                                   std::string line, lines;
                                                   while (run.read_line(line)) lines += line + "\n";
                                                   return std::string(run.wait().success() ? "ok " : "failed ") +
                                                          lines + run.stderr_text();
                                               }),
                  "ok out:\nerr\n")
            << "streaming";
    }
    EXPECT_EQ(with_standard_streams_closed({0, 1, 2},
                                           [&] {
                                               // With all three closed, the start of a missing
                                               // script must still come back as failed_to_start
                                               // with ENOENT; the expected text casts the same
                                               // enum, so both sides are plain numbers.
                                               const Outcome end = run_discarding(dir.file("missing"), {});
                                               return std::to_string(static_cast<int>(end.kind)) + " " +
                                                      std::to_string(end.code);
                                           }),
              std::to_string(static_cast<int>(Outcome::Kind::failed_to_start)) + " " + std::to_string(ENOENT))
        << "discarding, a start that fails";
    // What a tool is handed can never stand where its standard streams go.
    const Collected handed_stdin = run_collecting(tool, {}, std::vector<int>{0});
    // Handing on descriptor 0 would collide with the child's standard input, and the run must
    // refuse it as a start failure with EBADF instead of starting the tool.
    EXPECT_EQ(handed_stdin.end.kind, Outcome::Kind::failed_to_start);
    EXPECT_EQ(handed_stdin.end.code, EBADF);
}

// A tool whose messages pass through a filter that hands them on only after
// the tool has ended (a wrapper's `2> >(grep -v ... >&2)`, slowed down here
// so that it always comes late).
std::string filtered_wrapper(const ScratchDir& dir, const std::string& then) {
    // `exec 2> >(...)` sends the script's stderr through a process substitution, which is bash
    // syntax, hence the bash shebang; the filter's `cat >&2` writes to the original stderr, the
    // run's pipe, but only after a 0.2 s sleep, when the script has already exited.
    const std::string path = dir.file("filtered");
    test::write_script(path, "#!/bin/bash\nexec 2> >(sleep 0.2; cat >&2)\n" + then + "\n");
    return path;
}

// The run must not wait indefinitely for pipes after a failure (see ProcessEscapedTool), yet "the
// reason\n", which arrives about 0.2 s after the exit 3, must still be collected by both kinds.
TEST(ProcessLastWords, AFailedRunWaitsBrieflyForMessagesThatAFilterStillPassesOn) {
    ScratchDir dir;
    const std::string tool = filtered_wrapper(dir, "echo out\necho 'the reason' >&2\nexit 3");
    {
        const Collected run = run_collecting(tool, {});
        EXPECT_EQ(run.end.code, 3);
        EXPECT_EQ(run.out, "out\n");
        EXPECT_EQ(run.err, "the reason\n") << "collecting";
    }
    {
        StreamingRun run(tool, {});
        std::string line;
        while (run.read_line(line)) {
        }
        EXPECT_EQ(run.wait().code, 3);
        EXPECT_EQ(run.stderr_text(), "the reason\n") << "streaming";
    }
}

// A wrapper that starts a long tool in the background without exec, tells
// its id, and then either waits for it or ends at once with `status`.
std::string wrapper(const ScratchDir& dir, const std::string& pid_file, const std::string& then) {
    // The background sleep sends its outputs to /dev/null, so it holds none of the run's pipes and
    // only its process group ties it to the run. The id goes to .tmp and is then renamed, so a
    // reader never sees a half-written number, and "ready" tells a streaming reader that the file
    // exists.
    return script(dir, "wrapper",
                  "sleep 30 >/dev/null 2>&1 &\necho $! > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" +
                      pid_file + "'\necho ready\n" + then + "\n");
}

// atoi yields 0 for text with no number, which the following ASSERT_GT checks reject.
int pid_in(const std::string& pid_file) { return std::atoi(test::read_file(pid_file).c_str()); }

// Polls every 10 ms for up to 3 s, then checks once more so that a process ending right at the
// deadline still counts.
bool ends_soon(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!test::process_has_ended(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::process_has_ended(pid);
}

// The wrapper exits 3 and leaves sleep 30 in its group; each kind of run must end that group so
// the grandchild dies within three seconds. The streaming case reads to the end of output before
// waiting, as a caller would.
TEST(ProcessGroup, AFailedRunTakesWhatTheToolStartedWithIt) {
    ScratchDir dir;
    const std::string pid_file = dir.file("grandchild.pid");
    const std::string tool = wrapper(dir, pid_file, "exit 3");
    struct Kind {
        const char* name;
        std::function<Outcome()> run;
    };
    const Kind kinds[] = {
        {"collecting", [&] { return run_collecting(tool, {}).end; }},
        {"discarding", [&] { return run_discarding(tool, {}); }},
        {"streaming",
         [&] {
             StreamingRun run(tool, {});
             std::string line;
             while (run.read_line(line)) {
             }
             return run.wait();
         }},
    };
    for (const Kind& kind : kinds) {
        std::filesystem::remove(pid_file);
        const Outcome end = kind.run();
        // The Outcome still reports the wrapper's own exit 3, not the signal sent to its group.
        EXPECT_EQ(end.kind, Outcome::Kind::exited) << kind.name;
        EXPECT_EQ(end.code, 3) << kind.name;
        const int grandchild = pid_in(pid_file);
        ASSERT_GT(grandchild, 0) << kind.name;
        EXPECT_TRUE(ends_soon(grandchild)) << kind.name << ": the wrapper's tool " << grandchild << " lived on";
    }
}

TEST(ProcessGroup, ASuccessfulRunLeavesWhatTheToolStartedAlone) {
    // Only a failure or a kill ends the group; a tool that hands work on
    // and ends well is not second-guessed.
    ScratchDir dir;
    const std::string pid_file = dir.file("grandchild.pid");
    const std::string tool = wrapper(dir, pid_file, "exit 0");
    ASSERT_TRUE(run_collecting(tool, {}).end.success());
    const int grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0);
    // Checked right after the run returns; the kill below keeps the sleep from outliving the test.
    EXPECT_FALSE(test::process_has_ended(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST(ProcessGroup, KillingAStreamingRunEndsWhatTheToolStarted) {
    ScratchDir dir;
    const std::string pid_file = dir.file("grandchild.pid");
    // `then` is "wait", so the wrapper blocks on its background sleep and only the kill can end
    // the run; reading "ready" first guarantees that the pid file exists.
    StreamingRun run(wrapper(dir, pid_file, "wait"), {});
    std::string line;
    ASSERT_TRUE(run.read_line(line));
    ASSERT_EQ(line, "ready");
    const int grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(test::process_has_ended(grandchild));
    run.kill();
    const Outcome end = run.wait();
    // The Outcome names SIGKILL for the wrapper itself; ends_soon then shows the grandchild in the
    // same group was killed as well.
    EXPECT_EQ(end.kind, Outcome::Kind::signaled);
    EXPECT_EQ(end.code, SIGKILL);
    EXPECT_TRUE(ends_soon(grandchild)) << "the wrapper's tool " << grandchild << " lived on";
}

TEST(ProcessStreaming, ReadsExactPiecesAcrossWrites) {
    ScratchDir dir;
    // 13 bytes in two writes 50 ms apart: the third piece "ijkl" takes two bytes from each write,
    // so read_exact must keep reading until it has the count it was asked for.
    const std::string tool = script(dir, "pieces", "printf abcdefghij\nsleep 0.05\nprintf klm\n");
    StreamingRun run(tool, {});
    ASSERT_TRUE(run.started());
    std::string piece(4, '\0');
    const std::vector<std::string> expected = {"abcd", "efgh", "ijkl"};
    for (const auto& want : expected) {
        ASSERT_EQ(run.read_exact(piece.data(), 4), 4u);
        EXPECT_EQ(piece, want);
    }
    // At end of stream read_exact returns the short count, 1 for "m" here, then 0 on the next
    // call, and read_error stays 0, so a short count at the end is not an error.
    EXPECT_EQ(run.read_exact(piece.data(), 4), 1u) << "the stream ends inside the piece";
    EXPECT_EQ(piece[0], 'm');
    EXPECT_EQ(run.read_exact(piece.data(), 4), 0u);
    EXPECT_EQ(run.read_error(), 0);
    EXPECT_TRUE(run.wait().success());
}

TEST(ProcessStreaming, LinesAndRawBytesShareOneBuffer) {
    ScratchDir dir;
    // read_line strips only "\n", so "two\r" keeps its carriage return and the blank line comes
    // back empty; read_exact then takes the next 8 bytes from whatever read_line had already
    // buffered ahead.
    const std::string tool = script(dir, "lines", "printf 'one\\ntwo\\r\\n\\nhdr\\nRAWBYTES'\nprintf 'more\\nlast'\n");
    StreamingRun run(tool, {});
    std::string line;
    const std::vector<std::string> expected = {"one", "two\r", "", "hdr"};
    for (const auto& want : expected) {
        ASSERT_TRUE(run.read_line(line));
        EXPECT_EQ(line, want);
    }
    std::string raw(8, '\0');
    ASSERT_EQ(run.read_exact(raw.data(), 8), 8u);
    EXPECT_EQ(raw, "RAWBYTES");
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "more");
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "last") << "a last line without a line break still counts";
    // At end of stream read_line returns false and leaves `line` empty rather than holding the
    // previous line.
    EXPECT_FALSE(run.read_line(line));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(run.wait().success());
}

TEST(ProcessStreaming, DrainsErrorOutputWhileTheCallerReadsOutput) {
    // 1 MB of stderr before the first byte of stdout: without a drain the
    // child would block and the read below would never return.
    ScratchDir dir;
    const std::string tool =
        script(dir, "errors", "head -c 1000000 /dev/zero | tr '\\0' x >&2\nprintf '\\377fail\\n' >&2\necho done\nexit 4\n");
    StreamingRun run(tool, {});
    std::string line;
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "done");
    const Outcome end = run.wait();
    EXPECT_EQ(end.kind, Outcome::Kind::exited);
    EXPECT_EQ(end.code, 4);
    // The 0xFF byte checks that stderr_text returns raw bytes; the literal is split so that "\xff"
    // does not absorb the hex digit "f" of "fail".
    EXPECT_EQ(run.stderr_text(), std::string(1000000, 'x') + "\xff" "fail\n");
}

// After kill and wait, reaped() shows the pid was collected and no zombie remains; a second kill
// must reach nothing and a second wait must repeat the stored Outcome.
TEST(ProcessStreaming, KilledChildIsReaped) {
    ScratchDir dir;
    const std::string tool = script(dir, "sleeper", "echo ready\nexec sleep 30\n");
    StreamingRun run(tool, {});
    std::string line;
    ASSERT_TRUE(run.read_line(line));
    ASSERT_EQ(line, "ready");
    const int pid = run.pid();
    ASSERT_GT(pid, 0);
    run.kill();
    const Outcome end = run.wait();
    EXPECT_EQ(end.kind, Outcome::Kind::signaled);
    EXPECT_EQ(end.code, SIGKILL);
    EXPECT_TRUE(reaped(pid));
    run.kill();  // after the end: must not reach any process
    const Outcome again = run.wait();
    EXPECT_EQ(again.kind, end.kind);
    EXPECT_EQ(again.code, end.code);
}

// read_line blocks on a child that writes nothing; a kill from another thread after 100 ms must
// make it return false, so kill may run concurrently with a read on the same StreamingRun.
TEST(ProcessStreaming, KillFromAnotherThreadEndsABlockedRead) {
    ScratchDir dir;
    const std::string tool = script(dir, "silent", "exec sleep 30\n");
    StreamingRun run(tool, {});
    ASSERT_TRUE(run.started());
    std::thread canceller([&run]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run.kill();
    });
    std::string line;
    EXPECT_FALSE(run.read_line(line));
    canceller.join();
    const Outcome end = run.wait();
    EXPECT_EQ(end.kind, Outcome::Kind::signaled);
    EXPECT_EQ(end.code, SIGKILL);
}

// The run leaves scope without wait or kill while its child sleeps; reaped() afterwards shows the
// destructor ended and collected it.
TEST(ProcessStreaming, DestructorKillsAndReapsAChildNotWaitedFor) {
    ScratchDir dir;
    const std::string tool = script(dir, "sleeper", "echo ready\nexec sleep 30\n");
    int pid = -1;
    {
        StreamingRun run(tool, {});
        std::string line;
        ASSERT_TRUE(run.read_line(line));
        pid = run.pid();
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcessStreaming, StoppingEarlyEndsAWriterByBrokenPipeEvenWhenWeIgnoreIt) {
    // The application may ignore SIGPIPE for itself; its children must not
    // inherit that, or an endless writer would never notice its reader left.
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // `saved` keeps the previous SIGPIPE disposition so it can be restored after the block.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    {
        // An ignored signal stays ignored across exec, so yes would only see write errors unless
        // the run restores SIGPIPE's default in the child; after one "frame" line, wait must find
        // yes killed by SIGPIPE with nothing written to stderr.
        StreamingRun run("yes", {"frame"});
        std::string line;
        ASSERT_TRUE(run.read_line(line));
        EXPECT_EQ(line, "frame");
        const Outcome end = run.wait();
        EXPECT_EQ(end.kind, Outcome::Kind::signaled);
        EXPECT_EQ(end.code, SIGPIPE);
        EXPECT_EQ(run.stderr_text(), "");
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
}

// A wrapper whose tool leaves the process group (as under `setsid` or
// `timeout`) and holds the wrapper's standard output and error open for a
// minute; the escaped tool's id goes to `pid_file`. The wrapper itself then
// does `then`.
std::string escaping_wrapper(const ScratchDir& dir, const std::string& pid_file, const std::string& then) {
    // setsid starts sh in a new session, outside the run's group, so a group kill cannot reach it
    // while its stdout and stderr stay the run's pipes. Inside sh -c, $0 is the pid file path
    // passed as the next argument, and the wrapper loops until that file exists so that `then`
    // runs only once the escaped tool's id is known.
    return script(dir, "escaping",
                  "setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60' '" + pid_file +
                      "' &\nwhile [ ! -f '" + pid_file + "' ]; do sleep 0.01; done\n" + then + "\n");
}

// Ends the escaped tool when the case is over, whatever happened.
struct EscapedTool {
    std::string pid_file;
    ~EscapedTool() {
        if (!std::filesystem::exists(pid_file)) return;
        // Requiring pid > 0 matters: kill with 0 would signal the test's own process group, and -1
        // every process it may signal.
        if (const int pid = pid_in(pid_file); pid > 0) ::kill(pid, SIGKILL);
    }
};

// A minute of the escaped tool against a bound of a few seconds: a run
// that waited for the pipes to end would take the whole minute.
constexpr auto kPrompt = std::chrono::seconds(5);

// In every case the escaped sleep 60 holds the pipes, yet the run must return within kPrompt;
// afterwards that sleep must still be alive, since otherwise the pipes closed on their own and the
// time bound proves nothing.
TEST(ProcessEscapedTool, AFailedOrKilledRunEndsWithoutWaitingForThePipesItHolds) {
    ScratchDir dir;
    const std::string pid_file = dir.file("escaped.pid");
    struct Case {
        const char* name;
        std::string then;  // what the wrapper does after its tool escaped
        std::function<void(const std::string& tool)> run;
    };
    const Case cases[] = {
        {"collecting, failed", "echo out\necho err >&2\nexit 3",
         [](const std::string& tool) {
             const Collected run = run_collecting(tool, {});
             EXPECT_EQ(run.end.kind, Outcome::Kind::exited);
             EXPECT_EQ(run.end.code, 3);
             EXPECT_EQ(run.out, "out\n");
             EXPECT_EQ(run.err, "err\n");
         }},
        {"discarding, failed", "exit 3",
         [](const std::string& tool) {
             const Outcome end = run_discarding(tool, {});
             EXPECT_EQ(end.kind, Outcome::Kind::exited);
             EXPECT_EQ(end.code, 3);
         }},
        {"streaming, failed", "echo out\necho err >&2\nexit 3",
         [](const std::string& tool) {
             StreamingRun run(tool, {});
             std::string line;
             ASSERT_TRUE(run.read_line(line));
             EXPECT_EQ(line, "out");
             EXPECT_FALSE(run.read_line(line));
             const Outcome end = run.wait();
             EXPECT_EQ(end.kind, Outcome::Kind::exited);
             EXPECT_EQ(end.code, 3);
             EXPECT_EQ(run.stderr_text(), "err\n");
         }},
        {"streaming, killed while the wrapper runs", "echo ready\nsleep 60",
         [](const std::string& tool) {
             StreamingRun run(tool, {});
             std::string line;
             ASSERT_TRUE(run.read_line(line));
             EXPECT_EQ(line, "ready");
             run.kill();
             EXPECT_FALSE(run.read_line(line));
             const Outcome end = run.wait();
             EXPECT_EQ(end.kind, Outcome::Kind::signaled);
             EXPECT_EQ(end.code, SIGKILL);
         }},
        // What `exec setsid ffmpeg "$@"` does: the wrapper ends with success
        // at once and its tool goes on writing into the pipes.
        {"streaming, killed after the wrapper ended well", "echo ready\necho err >&2\nexit 0",
         [](const std::string& tool) {
             // The wrapper exits 0 at once, so only the escaped tool remains; read_line blocks
             // until the kill, and the run still reports the wrapper's success along with its
             // "err\n".
             StreamingRun run(tool, {});
             std::string line;
             ASSERT_TRUE(run.read_line(line));
             EXPECT_EQ(line, "ready");
             std::thread canceller([&run] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 run.kill();
             });
             EXPECT_FALSE(run.read_line(line));  // blocked until the kill
             canceller.join();
             const Outcome end = run.wait();
             EXPECT_TRUE(end.success());
             EXPECT_EQ(run.stderr_text(), "err\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        // Built before the run so that its destructor at the end of each iteration kills that
        // case's escaped sleep, even when a check in the case fails.
        const EscapedTool escaped{pid_file};
        const std::string tool = escaping_wrapper(dir, pid_file, c.then);
        const auto started = std::chrono::steady_clock::now();
        c.run(tool);
        EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
        // The case means something only while the escaped tool still holds the pipes.
        const int pid = pid_in(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(test::process_has_ended(pid)) << "the escaped tool " << pid << " ended early";
    }
}

// The escaped yes floods the stdout pipe without end; after the kill, the run must stop reading
// rather than wait for end of file, and the loop counts any lines still returned, bounded at ten
// seconds so a failure cannot hang the test.
TEST(ProcessEscapedTool, AKilledStreamingRunStopsReadingAWriterThatEscapedItsGroup) {
    // The escaped tool writes without pause: its output must not keep the
    // reader of a killed run busy.
    ScratchDir dir;
    const std::string pid_file = dir.file("escaped.pid");
    const EscapedTool escaped{pid_file};
    const std::string tool = script(dir, "flooding",
                                    "setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec yes frame' '" +
                                        pid_file + "' &\nwhile [ ! -f '" + pid_file + "' ]; do sleep 0.01; done\n"
                                        "exec sleep 60\n");
    StreamingRun run(tool, {});
    std::string line;
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "frame");
    // The flooding writer must be alive when the kill happens, or there would be nothing to keep
    // the reader busy.
    ASSERT_FALSE(test::process_has_ended(pid_in(pid_file)));
    const auto started = std::chrono::steady_clock::now();
    run.kill();
    std::size_t lines_after_kill = 0;
    while (run.read_line(line) && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        ++lines_after_kill;
    const Outcome end = run.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt) << lines_after_kill << " lines after the kill";
    // The wrapper's exec'd sleep 60 is in the killed group, so the Outcome is a signal death.
    EXPECT_EQ(end.kind, Outcome::Kind::signaled);
}

}  // namespace
}  // namespace vls::process
