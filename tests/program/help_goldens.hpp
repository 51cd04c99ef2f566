// The help screen at widths 100, 60 and 40, laid out by hand from the layout rules: wrapping
// between words, help columns two spaces after the widest left column, and a help column beyond
// 40 per cent of the width moving a section's help texts to the next line at ten spaces.
#pragma once

#include <string_view>

namespace mordavine::goldens {

// Width 100: both sections keep their help texts beside the names (columns 18 and 31).
inline constexpr std::string_view kHelp100 =
    R"HELP(Finds newest/oldest/smallest/largest files in a directory structure.

Usage: mordavine [OPTIONS] <startdirs>...

Arguments:
  <startdirs>...  Which directory to start in; multiple start directories may be stated, separated
                  by spaces

Options:
  -a, --attribute <attribute>  Which time attribute to sort on; default is 'modified' [default: ]
                               [possible values: , accessed, created, modified]
  -d, --directories            Evaluate also directories(not only files)
  -n, --number <number>        Number of directory entries to return [default: 10]
  -e, --exclude <exclude>      A regular expression which the path must NOT match in order for the
                               file to be evaluated; the regular expression dialect is that of RE2
  -i, --include <include>      A regular expression which the path must match in order for the file
                               to be evaluated; the regular expression dialect is that of RE2
  -o, --output <output>        What to output about each file: i=ISO time, j=json, p=human readable
                               path, u=unixtime, b=size(bytes), 0=print0
                               '0' cannot be combined with other output elements; it means that
                               output should be handled like the find utility does with its -print0
                               argument: Record separator is the null character instead of newline
                               'j' means JSON and cannot be combined with other output elements;
                               resulting JSON will contain time, path, and size
                               'p' will replace problematic charaters (newlines, the bell char, etc)
                               in paths with the Unicode control pictures or caret escaped
                               charaters, depending on the capabilities of the environment [default:
                               ip]
  -r, --return <return>        What to sort on: oldest, youngest, largest, or smallest [default:
                               youngest] [possible values: largest, oldest, smallest, youngest]
  -w, --weird                  Accept weird option combinations
  -x, --xdev                   Do not descend directories on other filesystems
  -h, --help                   Print help
  -V, --version                Print version
)HELP";

// Width 60: the Options column 31 lies beyond 24 (40 per cent), so that section moves its help
// texts below the names; the Arguments column 18 does not, so it wraps beside its name.
inline constexpr std::string_view kHelp60 =
    R"HELP(Finds newest/oldest/smallest/largest files in a directory
structure.

Usage: mordavine [OPTIONS] <startdirs>...

Arguments:
  <startdirs>...  Which directory to start in; multiple
                  start directories may be stated, separated
                  by spaces

Options:
  -a, --attribute <attribute>
          Which time attribute to sort on; default is
          'modified' [default: ] [possible values: ,
          accessed, created, modified]
  -d, --directories
          Evaluate also directories(not only files)
  -n, --number <number>
          Number of directory entries to return [default:
          10]
  -e, --exclude <exclude>
          A regular expression which the path must NOT match
          in order for the file to be evaluated; the regular
          expression dialect is that of RE2
  -i, --include <include>
          A regular expression which the path must match in
          order for the file to be evaluated; the regular
          expression dialect is that of RE2
  -o, --output <output>
          What to output about each file: i=ISO time,
          j=json, p=human readable path, u=unixtime,
          b=size(bytes), 0=print0
          '0' cannot be combined with other output elements;
          it means that output should be handled like the
          find utility does with its -print0 argument:
          Record separator is the null character instead of
          newline
          'j' means JSON and cannot be combined with other
          output elements; resulting JSON will contain time,
          path, and size
          'p' will replace problematic charaters (newlines,
          the bell char, etc) in paths with the Unicode
          control pictures or caret escaped charaters,
          depending on the capabilities of the environment
          [default: ip]
  -r, --return <return>
          What to sort on: oldest, youngest, largest, or
          smallest [default: youngest] [possible values:
          largest, oldest, smallest, youngest]
  -w, --weird
          Accept weird option combinations
  -x, --xdev
          Do not descend directories on other filesystems
  -h, --help
          Print help
  -V, --version
          Print version
)HELP";

// Width 40: both sections move their help texts below the names. The usage line is a synopsis
// and stays whole even where it is wider than the screen.
inline constexpr std::string_view kHelp40 = R"HELP(Finds newest/oldest/smallest/largest
files in a directory structure.

Usage: mordavine [OPTIONS] <startdirs>...

Arguments:
  <startdirs>...
          Which directory to start in;
          multiple start directories may
          be stated, separated by spaces

Options:
  -a, --attribute <attribute>
          Which time attribute to sort
          on; default is 'modified'
          [default: ] [possible values:
          , accessed, created, modified]
  -d, --directories
          Evaluate also directories(not
          only files)
  -n, --number <number>
          Number of directory entries to
          return [default: 10]
  -e, --exclude <exclude>
          A regular expression which the
          path must NOT match in order
          for the file to be evaluated;
          the regular expression dialect
          is that of RE2
  -i, --include <include>
          A regular expression which the
          path must match in order for
          the file to be evaluated; the
          regular expression dialect is
          that of RE2
  -o, --output <output>
          What to output about each
          file: i=ISO time, j=json,
          p=human readable path,
          u=unixtime, b=size(bytes),
          0=print0
          '0' cannot be combined with
          other output elements; it
          means that output should be
          handled like the find utility
          does with its -print0
          argument: Record separator is
          the null character instead of
          newline
          'j' means JSON and cannot be
          combined with other output
          elements; resulting JSON will
          contain time, path, and size
          'p' will replace problematic
          charaters (newlines, the bell
          char, etc) in paths with the
          Unicode control pictures or
          caret escaped charaters,
          depending on the capabilities
          of the environment [default:
          ip]
  -r, --return <return>
          What to sort on: oldest,
          youngest, largest, or smallest
          [default: youngest] [possible
          values: largest, oldest,
          smallest, youngest]
  -w, --weird
          Accept weird option
          combinations
  -x, --xdev
          Do not descend directories on
          other filesystems
  -h, --help
          Print help
  -V, --version
          Print version
)HELP";

}  // namespace mordavine::goldens
