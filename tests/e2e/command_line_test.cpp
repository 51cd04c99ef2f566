// The built binary's command-line endings: help, version and refusals with their exact texts,
// streams and statuses; configuration errors; lost help output; and hostile command lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "program/help_goldens.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace mordavine {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_mordavine;
using Words = std::vector<std::string>;

// Starts with a line feed, as kUsage does: the text before it already ends its own line, so each
// of the two opens with a blank line. Where both appear, kUsage comes first.
const std::string kFooter = "\nFor more information, try '--help'.\n";
const std::string kUsage = "\nUsage: mordavine [OPTIONS] <startdirs>...\n";

// Each entry of extra replaces a value already in options.env under the same key; the other fields
// keep their defaults.
ProcessOptions with_env(std::map<std::string, std::string> extra) {
    ProcessOptions options;
    for (auto& [key, value] : extra) options.env[key] = value;
    return options;
}

// Both streams are compared whole, so stray text on the stream that should be silent fails too.
// The checks are EXPECT, not ASSERT, so one bad run reports every difference at once.
void expect_output(const ProcessResult& r, const std::string& out, const std::string& err,
                   int status) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.signal, 0);
}

// Width 100 is also the fallback for unset, zero, non-numeric, negative and too large values
// (65536 is one past what 16 bits hold). The "100" case therefore cannot tell a read from a
// fallback; the 60 and 40 cases prove that the variable is used.
TEST(CommandLine, HelpFollowsTheWidthFromColumns) {
    const struct {
        std::optional<std::string> columns;
        std::string_view text;
    } cases[] = {
        {"100", goldens::kHelp100}, {std::nullopt, goldens::kHelp100}, {"0", goldens::kHelp100},
        {"abc", goldens::kHelp100}, {"65536", goldens::kHelp100},      {"-60", goldens::kHelp100},
        {"60", goldens::kHelp60},   {"40", goldens::kHelp40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns.value_or("(unset)"));
        ProcessOptions options;
        if (c.columns) options.env["COLUMNS"] = *c.columns;
        expect_output(run_mordavine({"--help"}, options), std::string(c.text), "", 0);
        // x is no number, yet help is printed with status 0: a help flag ends the reading before
        // the value of -n is refused. An unknown option ahead of the help flag does win, as the
        // "--bogus --help" refusal below expects.
        expect_output(run_mordavine({"-h", "-n", "x"}, options), std::string(c.text), "", 0);
    }
}

// A pseudo-terminal on standard output, in raw mode so that line feeds arrive unchanged.
class Pty {
  public:
    // The size goes into openpty itself, so the terminal has its width before a child can open it.
    // When openpty fails, both descriptors stay -1: opened() is then false and the destructor
    // closes nothing.
    explicit Pty(unsigned short columns) {
        winsize size{};
        size.ws_col = columns;
        // The row count stays 24 even for Pty(0), so a width of zero is enough for the terminal to
        // count as reporting no size.
        size.ws_row = 24;
        if (::openpty(&master_, &slave_, name_, nullptr, &size) != 0) return;
        termios mode{};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    // False where the system offers no pseudo-terminals (some containers).
    bool opened() const { return master_ >= 0; }
    std::string path() const { return name_; }
    // Everything the child wrote, once it has ended.
    std::string drain() const {
        std::string text;
        // This object still holds the slave side open, so the master never sees an end of file and
        // a blocking read would hang once the text is used up. Non-blocking, the last read returns
        // -1 and ends the loop. Nothing reads the master while the child runs, so the output has
        // to fit in the terminal's buffer or the child would stall.
        const int flags = ::fcntl(master_, F_GETFL);
        ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

  private:
    int master_ = -1;
    // Kept open for the object's lifetime so that the raw mode and size set here are still in
    // force when the child opens the same terminal through path().
    int slave_ = -1;
    // openpty takes no length for this buffer, so it must have ample room for a path such as
    // /dev/pts/12.
    char name_[128] = {};
};

TEST(CommandLine, HelpFollowsTheTerminalOfStandardOutputBeforeColumns) {
    // COLUMNS asks for 100 and the terminal below has 60 columns, so getting the 60-column text
    // proves that the terminal comes first.
    ProcessOptions options = with_env({{"COLUMNS", "100"}});
    {
        Pty terminal(60);
        // The skip leaves the whole test, not just this block, which is why the second block can
        // assert that its terminal opened.
        if (!terminal.opened()) GTEST_SKIP() << "no pseudo-terminal available";
        options.stdout_path = terminal.path();
        const ProcessResult r = run_mordavine({"--help"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(terminal.drain(), goldens::kHelp60);
    }
    {
        // A terminal that reports no size is passed over.
        Pty terminal(0);
        ASSERT_TRUE(terminal.opened());
        options.stdout_path = terminal.path();
        // 40 differs from the fallback of 100 and from the previous terminal's 60, so only a real
        // read of COLUMNS gives the expected text.
        options.env["COLUMNS"] = "40";
        const ProcessResult r = run_mordavine({"--help"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(terminal.drain(), goldens::kHelp40);
    }
}

TEST(CommandLine, Version) {
    for (const char* word : {"-V", "--version"})
        expect_output(run_mordavine({word}), "mordavine 4.1.9\n", "", 0);
}

TEST(CommandLine, RefusalsGoToStandardErrorWithStatus2) {
    // A missing, unknown or unparsable value for an option ends in kFooter alone; the other
    // refusals show kUsage first, among them --xdev=yes, since --xdev takes no value. The spelling
    // matters for negative numbers: in "-n -1" the second word is taken for an unknown option,
    // while "--number=-1" reaches the number parser. 18446744073709551616 is 2^64, one more than
    // the largest accepted number.
    const struct {
        Words words;
        std::string err;
    } cases[] = {
        {{},
         "error: the following required arguments were not provided:\n  <startdirs>...\n" + kUsage +
             kFooter},
        {{"-n", "-1", "."},
         "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n" +
             kUsage + kFooter},
        {{"--directory", "."},
         "error: unexpected argument '--directory' found\n\n  tip: a similar argument exists: "
         "'--directories'\n" +
             kUsage + kFooter},
        {{"-r", "young", "."},
         "error: invalid value 'young' for '--return <return>'\n"
         "  [possible values: largest, oldest, smallest, youngest]\n\n"
         "  tip: a similar value exists: 'youngest'\n" +
             kFooter},
        {{"-r", "", "."},
         "error: a value is required for '--return <return>' but none was supplied\n"
         "  [possible values: largest, oldest, smallest, youngest]\n" +
             kFooter},
        {{".", "-e"},
         "error: a value is required for '--exclude <exclude>' but none was supplied\n" + kFooter},
        {{"-n", "18446744073709551616", "."},
         "error: invalid value '18446744073709551616' for '--number <number>': number too large to "
         "fit "
         "in target type\n" +
             kFooter},
        {{"--number=-1", "."},
         "error: invalid value '-1' for '--number <number>': invalid digit found in string\n" +
             kFooter},
        {{"-n", "", "."},
         "error: invalid value '' for '--number <number>': cannot parse integer from empty "
         "string\n" +
             kFooter},
        {{"-x", "-x", "."},
         "error: the argument '--xdev' cannot be used multiple times\n" + kUsage + kFooter},
        {{"-n", "3", "-n", "4", "."},
         "error: the argument '--number <number>' cannot be used multiple times\n" + kUsage +
             kFooter},
        {{"--xdev=yes", "."},
         "error: unexpected value 'yes' for '--xdev' found; no more were expected\n" + kUsage +
             kFooter},
        {{"\xFF"},
         "error: invalid UTF-8 was detected in one or more arguments\n" + kUsage + kFooter},
        {{"--bogus", "--help"},
         "error: unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use "
         "'-- "
         "--bogus'\n" +
             kUsage + kFooter},
    };
    for (const auto& c : cases) {
        // The leading :: is needed to reach GoogleTest: inside this namespace, plain testing means
        // mordavine::testing, which holds the process helpers.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        expect_output(run_mordavine(c.words), "", c.err, 2);
    }
}

// These command lines parse, so the errors come without usage or footer and with status 1 instead
// of 2. The cases with two faults fix the order of checks: --exclude is reported before --include
// and before the output flags. A flag is named as a whole character, so the two bytes of ä appear
// together, and the missing directory goes unmentioned because the flag error comes first.
TEST(CommandLine, ConfigurationErrorsAreReportedWithStatus1) {
    const struct {
        Words words;
        std::string err;
    } cases[] = {
        {{"-e", "(", "-i", "(", "."},
         "Error: Invalid regular expression for the --exclude argument\n"},
        {{"-i", "[z-a]", "."}, "Error: Invalid regular expression for the --include argument\n"},
        {{"-e", "(", "-o", "X", "."},
         "Error: Invalid regular expression for the --exclude argument\n"},
        {{"-o", "iP", "."}, "Error: Unknown output flag 'P'\n"},
        {{"-o", "iä", "."}, "Error: Unknown output flag 'ä'\n"},
        {{"-o", "i\n", "."}, "Error: Unknown output flag '\n'\n"},
        {{"-o", "xq", "/nonexistent/dir"}, "Error: Unknown output flag 'x'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        expect_output(run_mordavine(c.words), "", c.err, 1);
    }
}

TEST(CommandLine, LostHelpOrVersionIsAnError) {
    ProcessOptions options;
    // Every write to /dev/full fails with "no space left", so the help text is lost while standard
    // error still carries the reason.
    options.stdout_path = "/dev/full";
    for (const char* word : {"--help", "-V"}) {
        SCOPED_TRACE(word);
        expect_output(run_mordavine({word}, options), "",
                      "Error: No space left on device (os error 28)\n", 1);
    }
}

TEST(CommandLine, UnwritableReportsKeepTheirStatus) {
    // Standard error on a full device: the refusal and the run error are lost, the statuses stay.
    const auto with_full_stderr = [](const Words& words) {
        // The shell is there only to redirect standard error. It receives the binary as $0 and the
        // words as "$@", so it never parses them itself, and exec replaces it, so the status seen
        // is the program's own.
        Words argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full", MORDAVINE_BINARY};
        argv.insert(argv.end(), words.begin(), words.end());
        return testing::run_program(argv);
    };
    expect_output(with_full_stderr({"--bogus"}), "", "", 2);
    expect_output(with_full_stderr({"-o", "X", "."}), "", "", 1);
}

// Compares without printing megabytes of text when a huge expectation fails.
void expect_large_output(const ProcessResult& r, const std::string& err, int status) {
    // EXPECT_EQ would print both strings in full; comparing inside EXPECT_TRUE limits a failure to
    // the sizes and the first 200 bytes.
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
    EXPECT_TRUE(r.err == err) << "standard error differs: " << r.err.size() << " bytes, expected "
                              << err.size() << "; starts " << r.err.substr(0, 200);
    EXPECT_EQ(r.status, status);
}

TEST(CommandLine, HostileCommandLinesEndPromptlyAndCleanly) {
    const auto start = std::chrono::steady_clock::now();
    // The kernel passes no single argument longer than 128 KiB less its terminating NUL; the
    // megabyte-long single word is read in the unit tests, and a megabyte of command line here.
    const std::size_t longest = 128 * 1024 - 1;
    // Two bytes short of the limit because "--" is put in front: 131069 + 2 = 131071.
    const std::string name(longest - 2, 'a');

    // The longest possible unknown option, named in the message and in the tip.
    expect_large_output(run_mordavine({"--" + name}),
                        "error: unexpected argument '--" + name + "' found\n\n  tip: to pass '--" +
                            name + "' as a value, use '-- --" + name + "'\n" + kUsage + kFooter,
                        2);
    // The longest values reach the configuration.
    expect_output(run_mordavine({"-o", std::string(longest - 1, 'i') + "X", "."}), "",
                  "Error: Unknown output flag 'X'\n", 1);
    // The bad output flag is a probe used throughout this test: expressions are checked before
    // flags, so an error about X shows that the long expression was accepted, and the run ends
    // without walking the directory.
    expect_output(run_mordavine({"-e", std::string(longest, 'e'), "-o", "X", "."}), "",
                  "Error: Unknown output flag 'X'\n", 1);

    // Ten thousand arguments, a megabyte in all, are all read.
    Words many;
    // Each word is 100 letters plus one to four digits, so all are distinct and together come to
    // 1,038,890 bytes.
    for (int i = 0; i < 10000; ++i) many.push_back(std::string(100, 'd').append(std::to_string(i)));
    // Placed last, so the refusal appears only if the parser got through all the words before it.
    many.push_back("--bogus");
    expect_output(
        run_mordavine(many), "",
        "error: unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use "
        "'-- --bogus'\n" +
            kUsage + kFooter,
        2);
    // Turns the trailing --bogus into -o, with X as its value, so the same ten thousand words now
    // parse as start directories and the flag error shows that they were accepted.
    many.back() = "-o";
    many.push_back("X");
    expect_output(run_mordavine(many), "", "Error: Unknown output flag 'X'\n", 1);

    // Expressions that are exponential for a backtracking engine, and nested repetitions that
    // would take unbounded memory if expanded.
    expect_output(run_mordavine({"-e", "(a|aa)*c", "-i", "((a+)+)+b", "-o", "X", "."}), "",
                  "Error: Unknown output flag 'X'\n", 1);
    // Expanded, this would be 1000 * 1000 * 1000 copies of a, so it must be refused as invalid. No
    // -o X is needed, as the expression error itself ends the run.
    expect_output(run_mordavine({"-e", "((a{1000}){1000}){1000}", "."}), "",
                  "Error: Invalid regular expression for the --exclude argument\n", 1);

    // The largest number is accepted.
    expect_output(run_mordavine({"-n", "18446744073709551615", "-o", "X", "."}), "",
                  "Error: Unknown output flag 'X'\n", 1);
    // Without the bad flag this run goes all the way through: with the largest number and nothing
    // to list, it prints nothing and succeeds.
    testing::TempDir empty;
    expect_output(run_mordavine({"-n", "18446744073709551615", empty.path()}), "", "", 0);

    // One limit covers all the runs above together, and it is checked only after the last has
    // ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60) * kTimeLimitScale);
}

}  // namespace
}  // namespace mordavine
