// Shell completions: drives the real bash, fish and zsh completion code on typed lines and
// checks what each shell offers, in a scratch directory with two directories and one file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

using Offers = std::set<std::string>;

struct Case {
    std::string line;                  // what is typed before Tab
    Offers offers;                     // what bash and fish offer
    std::optional<Offers> zsh_offers;  // where zsh's conventions differ
};

const Offers kOrders = {"largest", "oldest", "smallest", "youngest"};
const Offers kDirs = {"alpha", "beta"};

// The scratch directory holds the directories alpha and beta and the file afile.
const std::vector<Case> kCases = {
    {"mordavine --att", {"--attribute"}, {}},
    {"mordavine -r ", kOrders, {}},
    {"mordavine -r s", {"smallest"}, {}},
    {"mordavine --return=y", {"youngest"}, {}},
    {"mordavine -dxr ", kOrders, {}},  // a group of flags ended by -r
    {"mordavine -a ", {"accessed", "created", "modified"}, {}},
    {"mordavine -o ", {"i", "p", "u", "b", "j", "0"}, {}},
    // Letters form a set: each letter not typed yet may follow; zsh does not repeat the word.
    {"mordavine -o ip", {"ip", "ipu", "ipb"}, Offers{"ipu", "ipb"}},
    {"mordavine --output=u", {"u", "ui", "up", "ub"}, Offers{"ui", "up", "ub"}},
    {"mordavine -o j", {"j"}, Offers{}},  // j and 0 take no company
    {"mordavine -o ix", {}, {}},
    {"mordavine -n ", {}, {}},  // free values: nothing to offer
    {"mordavine -e ", {}, {}},
    // Every option may be given once: those on the line are not offered again.
    {"mordavine -d -n 5 --xdev --",
     {"--attribute", "--exclude", "--include", "--output", "--return", "--weird", "--help",
      "--version"},
     {}},
    {"mordavine -n5 -r largest -wd --",
     {"--attribute", "--exclude", "--include", "--output", "--xdev", "--help", "--version"},
     {}},
    {"mordavine ", kDirs, {}},
    {"mordavine a", {"alpha"}, {}},  // not the file afile
    {"mordavine -n 3 b", {"beta"}, {}},
    {"mordavine -- ", kDirs, {}},
    {"mordavine -- -", {}, {}},  // after -- nothing is an option
};

// "--output=ip" offers "ip", and a directory may carry its slash: compare the bare words.
std::string bare(std::string word) {
    if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos)
        word = word.substr(word.find('=') + 1);
    if (word.size() > 1 && word.back() == '/') word.pop_back();
    return word;
}

// Reads "== LINE" headers, each followed by the offers for that line.
std::map<std::string, Offers> parse_offers(const std::string& out,
                                           std::string (*offer_of)(const std::string&)) {
    std::map<std::string, Offers> result;
    std::istringstream in(out);
    std::string text;
    std::string current;
    while (std::getline(in, text)) {
        if (text.rfind("== ", 0) == 0) {
            current = text.substr(3);
            result[current];
        } else if (!text.empty() && !current.empty()) {
            result[current].insert(bare(offer_of(text)));
        }
    }
    return result;
}

void expect_offers(const std::map<std::string, Offers>& got, bool zsh) {
    for (const Case& c : kCases) {
        const auto it = got.find(c.line);
        ASSERT_NE(it, got.end()) << "no answer for '" << c.line << "'";
        const Offers& expected = zsh && c.zsh_offers ? *c.zsh_offers : c.offers;
        EXPECT_EQ(it->second, expected) << "typed: '" << c.line << "'";
    }
}

class Completion : public ::testing::Test {
  protected:
    void SetUp() override {
        tree_.dir("alpha");
        tree_.dir("beta");
        tree_.file("afile");
        options_.cwd = tree_.path();
        options_.env["HOME"] = tree_.path();
    }

    static bool installed(const std::string& program) {
        return ::access(program.c_str(), X_OK) == 0;
    }

    TempDir tree_;
    ProcessOptions options_;
};

const std::string kCompletions = std::string(MORDAVINE_SOURCE_DIR) + "/completions";

// bash: source bash-completion and the file given as $1, then for each further argument (a typed
// line) set COMP_LINE, COMP_POINT, COMP_WORDS (split as readline does, "=" being a word of its
// own) and COMP_CWORD, call the function that `complete -p mordavine` names, print COMPREPLY.
const char* const kBashDriver = R"(
source /usr/share/bash-completion/bash_completion || exit 3
source "$1" || exit 3
shift
compspec=$(complete -p mordavine) || exit 4
function=${compspec#*-F }
function=${function%% *}
for line in "$@"; do
    COMP_LINE=$line
    COMP_POINT=${#COMP_LINE}
    spaced=${line//=/ = }
    read -ra COMP_WORDS <<< "$spaced"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function" mordavine "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '== %s\n' "$line"
    (( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
done
exit 0
)";

// fish: `complete -C` prints what fish would offer for a command line, one per line, with the
// description after a tab.
const char* const kFishDriver = R"(
source $argv[1]; or exit 3
for line in $argv[2..-1]
    echo "== $line"
    complete -C"$line"
end
)";

std::vector<std::string> with_lines(std::vector<std::string> argv) {
    for (const Case& c : kCases) argv.push_back(c.line);
    return argv;
}

TEST_F(Completion, BashOffersOptionsValuesAndDirectories) {
    const ProcessResult r =
        run_program(with_lines({"/bin/bash", "--norc", "--noprofile", "-c", kBashDriver, "bash",
                                kCompletions + "/mordavine.bash"}),
                    options_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_offers(parse_offers(r.out, [](const std::string& s) { return s; }), false);
}

TEST_F(Completion, FishOffersOptionsValuesAndDirectories) {
    if (!installed("/usr/bin/fish"))
        GTEST_SKIP() << "fish is not installed (scripts/setup.sh installs it)";
    const ProcessResult r = run_program(with_lines({"/usr/bin/fish", "--no-config", "-c",
                                                    kFishDriver, kCompletions + "/mordavine.fish"}),
                                        options_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_offers(
        parse_offers(r.out, [](const std::string& s) { return s.substr(0, s.find('\t')); }), false);
}

// zsh: the completion system runs only inside the line editor, so a helper script types each
// line and a Tab into an interactive zsh in a pseudo-terminal and records the matches.
TEST_F(Completion, ZshOffersOptionsValuesAndDirectories) {
    if (!installed("/usr/bin/zsh"))
        GTEST_SKIP() << "zsh is not installed (scripts/setup.sh installs it)";
    const ProcessResult r = run_program(
        with_lines({"/usr/bin/timeout", "60", "/usr/bin/zsh", "-f",
                    std::string(MORDAVINE_SOURCE_DIR) + "/tests/package/zsh_complete.zsh",
                    kCompletions}),
        options_);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_offers(parse_offers(r.out,
                               [](const std::string& s) {
                                   const auto open = s.find("HIT<");
                                   const auto close = s.rfind('>');
                                   return open == std::string::npos || close == std::string::npos
                                              ? std::string()
                                              : s.substr(open + 4, close - open - 4);
                               }),
                  true);
}

}  // namespace
}  // namespace mordavine::testing
