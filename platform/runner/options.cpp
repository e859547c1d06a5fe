/*
 * Turns the command line into a COptions and holds the text of --help. ParseOptions walks argv
 * once from left to right, splits --flag=value into its two halves, and passes seconds and tag
 * writes to the small parsers above it, which hand back the words of an error instead of printing.
 * Combinations are checked only after the walk, so the order of the flags does not matter for
 * them. On false the options may be partly filled, and only the error text is meant for use.
 * Nothing here opens a file or looks at the project.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>

namespace ReportingHost
{
namespace
{
// The longest wait the program takes: about 100 years, well within what its
// clocks count.
constexpr double LongestSeconds = 100 * 365.25 * 86400;

// A decimal number of seconds ("20", "2.5", "1e3"), from 0 to LongestSeconds;
// false with what is wrong with it.
bool ParseSeconds(const std::string& text, double& seconds, std::string& why)
{
    // strtod would also take leading spaces, a plus sign, "inf" and "nan", so the first character
    // must be a digit, or a point with something after it. ".5" passes, while " 5", "+5" and "."
    // do not.
    const bool decimal = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                           (text[0] == '.' && text.size() > 1));
    // Stays null when the text is not decimal; the test of `decimal` further down comes first in
    // its condition and so keeps null from being dereferenced.
    char* end = nullptr;
    const double value = decimal ? std::strtod(text.c_str(), &end) : 0;
    // Tested before the general check, which would refuse "-5" too, but with the less helpful
    // message that it is no number.
    if (text.rfind('-', 0) == 0)
    {
        why = "is negative, not a number of seconds";
        return false;
    }
    // `end` at the start means that nothing was read (".x"), and a character left over means a
    // tail such as the "s" of "5s". The search for x and p is needed because strtod reads "0x10"
    // whole as 16.
    if (!decimal || end == text.c_str() || *end != '\0' || text.find_first_of("xXpP") != std::string::npos)
    {
        why = "is not a number of seconds";
        return false;
    }
    // An overflowing text such as "1e999" comes back from strtod as infinity, so it gets this
    // message too.
    if (!std::isfinite(value) || value > LongestSeconds)
    {
        why = "is more than 100 years";
        return false;
    }
    // Written only on success; after a false return the caller's number is unchanged.
    seconds = value;
    return true;
}

// Number-like: what strtod reads whole and holds a digit ("1.5", "1e3",
// "0x10", " 7").
bool LooksLikeNumber(const std::string& text)
{
    // Asking for a digit keeps "inf" and "nan", which strtod also reads as numbers, on the side of
    // plain texts.
    if (text.empty() || text.find_first_of("0123456789") == std::string::npos)
        return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

// A decimal integer, optionally signed, from -2147483648 to 4294967295.
bool IsTagInteger(const std::string& text)
{
    // The index of the first digit: 1 after a sign, otherwise 0. A lone "-" has size 1 and is
    // refused by the next test because no digit follows; an empty text fails the same way with 0.
    const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    // strtoll reports overflow through errno and does not clear it on success, so an old value has
    // to go first. "99999999999999999999" sets ERANGE and is refused.
    errno = 0;
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    // The range joins those of signed and unsigned 32-bit integers, so both -1 and 4294967295
    // pass. The comparison is made in 64 bits, where neither end wraps.
    return errno == 0 && number >= std::numeric_limits<int32_t>::min() &&
           number <= static_cast<long long>(std::numeric_limits<uint32_t>::max());
}

// Splits at the first '=' and the last '@', so the value itself may hold both characters:
// "R=a@b=c@5" gives Ref "R", Value "a@b=c" and 5 seconds. The value stays a text here; this only
// decides whether it is one that a tag can take.
bool ParseTagWrite(const std::string& text, CTagWrite& write, std::string& error)
{
    const size_t equals = text.find('=');
    const size_t at = text.rfind('@');
    // Both separators must be there and in this order; "R@5=1" is refused. The order also keeps
    // the length computed below from wrapping below zero.
    if (equals == std::string::npos || at == std::string::npos || at < equals)
    {
        error = "--write-tag needs REF=VALUE@SECONDS, got '" + text + "'";
        return false;
    }
    // With '=' at 1 and '@' at 4, as in "R=12@5", the value starts at 2 and is 4 - 1 - 1 = 2
    // characters long. An empty value, as in "R=@5", is accepted as an empty text.
    write.Ref = text.substr(0, equals);
    write.Value = text.substr(equals + 1, at - equals - 1);
    // Only an empty Ref is refused here; whether it has six parts is not looked at.
    if (write.Ref.empty())
    {
        error = "--write-tag '" + text + "' names no tag";
        return false;
    }
    std::string why;
    // `why` is the second half of a sentence, so the message puts the quoted text before it.
    if (!ParseSeconds(text.substr(at + 1), write.Seconds, why))
    {
        error = "--write-tag '" + text + "': '" + text.substr(at + 1) + "' " + why;
        return false;
    }
    // The core library has no real numbers: a value that looks like a number
    // but is no 32-bit integer is refused rather than written as a text.
    if (LooksLikeNumber(write.Value) && !IsTagInteger(write.Value))
    {
        // "7" and "abc" do not get here, the first being an integer and the second not
        // number-like. " 7" does: strtod skips the space, but the integer test does not.
        error = "--write-tag '" + text + "': '" + write.Value +
                "' is not a value a tag takes: true, false, a decimal integer from -2147483648 to "
                "4294967295, or a text that is not a number";
        return false;
    }
    return true;
}
} // namespace

// Each pass of the loop deals with one flag and, where it takes one, its value. The first bad
// argument ends the parsing with its message, so later mistakes are not reported in the same run.
bool ParseOptions(int argc, const char* const* argv, COptions& options, std::string& error)
{
    // Holds flag names without their "=value" part, so "--project=a --project b" counts as twice.
    std::set<std::string> given;
    // Starts after the program's name. The body moves `index` on as well when a flag uses up the
    // following argument.
    for (int index = 1; index < argc; ++index)
    {
        std::string argument = argv[index];
        std::string value;
        bool hasValue = false;
        // --flag=value and --flag value alike.
        if (const size_t equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos)
        {
            // Cut at the first '=', so "--write-tag=R=1@5" keeps "R=1@5" as its value. The value
            // must be copied before the name is shortened, since both come from the same string.
            value = argument.substr(equals + 1);
            argument.resize(equals);
            // Tells "--project=" with an empty value from a bare "--project"; without it the first
            // form would swallow the next argument.
            hasValue = true;
        }
        // Called only by the branches whose flag needs a value, because it may step `index`
        // forward. The next argument is taken as it stands, even with a leading minus, so
        // "--run-for -5" reaches ParseSeconds and gets its message about negative numbers.
        const auto takeValue = [&]() -> bool
        {
            if (hasValue)
                return true;
            if (index + 1 >= argc)
            {
                error = argument + " needs a value";
                return false;
            }
            value = argv[++index];
            return true;
        };

        // Parsing goes on after this flag, so a bad argument later on the line still fails.
        if (argument == "--help" || argument == "-h")
        {
            options.Help = true;
            continue;
        }
        // A flag that holds one setting is given once: a second one would
        // silently replace the first.
        static const std::set<std::string> onceFlags{"--project",    "--run-for", "--trace-level",
                                                     "--trace-file", "--module",  "--check",
                                                     "--list-types", "--show"};
        // The membership test comes first, so --apply and --write-tag, which may be repeated,
        // never enter `given`.
        if (onceFlags.count(argument) != 0 && !given.insert(argument).second)
        {
            error = argument + " is given twice";
            return false;
        }
        if (argument == "--project")
        {
            if (!takeValue())
                return false;
            // An empty folder means "not given" in the checks after the loop, so an explicitly
            // empty one is refused here with its own message.
            if (value.empty())
            {
                error = "--project needs a folder";
                return false;
            }
            options.ProjectFolder = value;
        }
        else if (argument == "--apply")
        {
            if (!takeValue())
                return false;
            if (value.empty())
            {
                error = "--apply needs a file";
                return false;
            }
            // Appended in the order of the command line, which is the order of the commits.
            options.ApplyFiles.push_back(value);
        }
        else if (argument == "--write-tag")
        {
            if (!takeValue())
                return false;
            // A fresh entry each time, and it joins the list only once it has been parsed whole.
            CTagWrite write;
            if (!ParseTagWrite(value, write, error))
                return false;
            options.TagWrites.push_back(write);
        }
        else if (argument == "--run-for")
        {
            if (!takeValue())
                return false;
            double seconds = 0;
            std::string why;
            if (!ParseSeconds(value, seconds, why))
            {
                error = "--run-for: '" + value + "' " + why;
                return false;
            }
            // The optional tells "not given" from 0, so "--run-for 0" is a limit and not an
            // endless run.
            options.RunForSeconds = seconds;
        }
        else if (argument == "--trace-level")
        {
            if (!takeValue())
                return false;
            // Comparing a single character needs no number parsing and also refuses forms such as
            // "07" or "+3".
            if (value.size() != 1 || value[0] < '0' || value[0] > '7')
            {
                error = "--trace-level: '" + value + "' is not a level from 0 to 7";
                return false;
            }
            // The digits follow one another in the character set, so '4' - '0' is 4.
            options.TraceLevel = static_cast<uint32_t>(value[0] - '0');
        }
        else if (argument == "--trace-file")
        {
            if (!takeValue())
                return false;
            if (value.empty())
            {
                error = "--trace-file needs a file";
                return false;
            }
            options.TraceFile = value;
        }
        else if (argument == "--module")
        {
            if (!takeValue())
                return false;
            if (value.empty())
            {
                error = "--module needs a path";
                return false;
            }
            options.ModulePath = value;
        }
        else if (argument == "--list-types" && !hasValue)
        {
            options.ListTypes = true;
            // The type is optional: the next argument is taken unless it starts with "--". In
            // "--list-types --trace-level 2" the second flag is therefore left for the next pass,
            // and ListType stays empty, which asks for the list of all types.
            if (index + 1 < argc && std::string_view(argv[index + 1]).rfind("--", 0) != 0)
                options.ListType = argv[++index];
        }
        else if (argument == "--show" && !hasValue)
            options.Show = true;
        else if (argument == "--check")
        {
            if (!takeValue())
                return false;
            // An empty CheckFile is how the checks below see that --check was not given, so it
            // must not come from the user.
            if (value.empty())
            {
                error = "--check needs a file";
                return false;
            }
            options.CheckFile = value;
        }
        else
        {
            // Quotes argv and not `argument`, which has lost its "=value" by now; "--show=1" is
            // thus reported whole. No branch has moved `index` in this pass.
            error = "unknown argument '" + std::string(argv[index]) + "'";
            return false;
        }
    }
    // Asked for help, the program needs no project and no sensible combination of commands, so the
    // remaining checks are skipped.
    if (options.Help)
        return true;
    // Counts the commands that were given, each true condition adding 1; 0 means a normal run.
    const int commands = static_cast<int>(options.ListTypes) + static_cast<int>(options.Show) +
                         static_cast<int>(!options.CheckFile.empty());
    if (commands > 1)
    {
        error = "--list-types, --show and --check are separate commands: give one of them";
        return false;
    }
    // RunForSeconds is tested for being present, not for its number, so "--run-for 0" is refused
    // here as well.
    if (commands == 1 && (!options.ApplyFiles.empty() || !options.TagWrites.empty() || options.RunForSeconds))
    {
        // Exactly one command is set at this point, so the last alternative can only be --check.
        error = std::string(options.ListTypes ? "--list-types"
                            : options.Show    ? "--show"
                                              : "--check") +
                " runs nothing: it cannot be combined with --apply, --write-tag or --run-for";
        return false;
    }
    // A run and --show need the folder; --list-types works without one, and --check takes an empty
    // project instead.
    if (options.ProjectFolder.empty() && !options.ListTypes && options.CheckFile.empty())
    {
        error = "--project DIR is missing";
        return false;
    }
    return true;
}

// The text repeats limits that the code above enforces, such as trace levels 0 to 7, 100 years and
// the integer range of a tag, and the default level 4 of COptions. A change to one of them has to
// be made in both places.
std::string HelpText()
{
    // A raw string: quotes, backslashes and line breaks are printed as they stand here. A closing
    // parenthesis directly followed by a double quote would end it, so the text must not contain
    // that pair.
    return R"(Usage: reporting-host --project DIR [--apply FILE.json]... [--write-tag REF=VALUE@SECONDS]...
                      [--run-for SECONDS] [--trace-level N] [--trace-file FILE] [--module PATH]
       reporting-host --list-types [TYPE]
       reporting-host --show --project DIR
       reporting-host --check FILE.json [--project DIR]
       reporting-host --help

Runs the reporting service module on a project: loads the module, starts the
service on the project folder, applies configuration files, then lets report
triggers fire and report creators run until --run-for has passed or SIGINT or
SIGTERM arrives (a second one ends the program at once).

  --project DIR      The project folder; made when missing. It keeps:
                       project-id          the project's braced id, made on
                                           the first run (the project argument;
                                           creators get it as PROJ_ID without
                                           braces)
                       Reporting.sqlite    the configuration database; it
                                           survives a restart
                       Reports/            reports (the creators' folder, handed
                                           to them as REPORTING_REPORT_FOLDER)
                       Reports/Templates/  uploaded report templates
  --apply FILE.json  Applies a configuration file as one commit once the service
                     is ready; may be given several times (applied in order).
                     The file is {"items": [...]} (or the list alone), each
                     item one of
                       {"create": "TYPE", "id": "{GUID}", "parent": "{GUID}"}
                       {"set": "{GUID}", "attribute": "NAME", "value": VALUE}
                       {"delete": "{GUID}"}
                     ("parent" is optional: the HmiRuntime object; a parent is
                     given only at creation). The file and each item may also
                     hold a "description" text; no other key, no key twice. A
                     value is typed by its attribute: text, true/false, number,
                     a GUID, a REF as "a.b.c.d.e.f", a relation as a GUID (or a
                     list of them) of other objects, a date and time in ISO
                     8601 as YYYY-MM-DDTHH:MM:SS (up to 7 digits of a fraction
                     may follow) with Z or an offset +HH:MM or -HH:MM, converted
                     to UTC ("2030-01-31T08:00:00Z", "2030-01-31T09:00:00+01:00"),
                     or relative to the moment the file is applied: "now", or
                     "now" followed by + or -, decimal digits and one of s, m,
                     h, d ("now+20s", "now-1h"); a template's Content as the
                     path of a regular file relative to FILE.json (uploaded),
                     null for no value. A value is a scalar or a list of them;
                     no text holds NUL or is longer than 1 MiB; a file is a
                     regular file of at most 64 MiB and 1048576 values (texts,
                     numbers, lists, items). Everything that needs no
                     existing object is checked before the project is touched.
                     The outcome of every item is printed; a failed commit
                     applies nothing of the file and ends the program with
                     status 1. To change a configuration, edit the file and
                     apply it again: a create of an object that exists with
                     that type and parent is left out and the file's set items
                     change it (attributes it does not set keep their values;
                     relative times are taken anew); one that exists as
                     another type or below another parent fails the file with
                     status 2; a delete item removes an object.
  --write-tag REF=VALUE@SECONDS
                     Writes VALUE with good quality to the tag REF that many
                     seconds after the files were applied, so a tag trigger can
                     fire; may be repeated. VALUE is true, false, a decimal
                     integer from -2147483648 to 4294967295, or a text; any
                     other number (1.5, 1e3, 0x10, 5000000000) is refused.
  --run-for SECONDS  Ends the run after that many seconds (default: run until
                     SIGINT or SIGTERM). SECONDS here and in --write-tag is a
                     decimal number from 0 to 100 years.
  --trace-level N    Level 0 to 7 of the module's traces (default 4: errors,
                     warnings, notable events such as the creators' output).
  --trace-file FILE  Appends traces and alarms to FILE instead of stderr.
  --module PATH      The module to load (default: libKESHReporting.so beside
                     this program).
  --list-types [TYPE]
                     Lists the types a configuration file may create or, with
                     TYPE, each of its attributes with its value kind, the
                     module's bounds and this host's meaning of its numbers,
                     and its relations. Needs no project.
  --show             Prints the project's configuration: each object with its
                     type, Name, id, attributes and relations; for a recurrent
                     trigger its next firing, for a tag trigger its condition.
                     Changes nothing.
  --check FILE.json  Checks a configuration file through the module's own rules
                     against a copy of the project (or an empty project) in a
                     temporary folder: the same item lines and status as
                     --apply (0 all ok, 1 refused, 2 unreadable), and nothing of
                     the project changes.
  --help             This text.

Output: traces and alarms go to stderr (or the trace file), each line with its
time, level and text; stdout gets the program's own lines: start-up, the outcome
of each configuration item (and the module's reasons under a refused commit),
one line per trigger firing with the tasks it started, one line per report
creator run when it ends (task, ok / exit status / signal, time, first line of
its output), and the shut-down. Control characters in any line are escaped.
Report creators run from KESHCreator/JS beside this program.

Exit status: 0 after a normal end, 1 when the service could not be started or
a configuration file failed, 2 for a bad argument or a file that cannot be read
or typed.
)";
}
} // namespace ReportingHost
