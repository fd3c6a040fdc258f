#include "app/CommandLine.h"

#include "card/Backend.h"
#include "card/CardId.h"
#include "lab/LabDatabase.h"

#include <QtGlobal>

#include <algorithm>
#include <charconv>
#include <limits>

#ifndef LOOPTEST_VERSION
#define LOOPTEST_VERSION "unknown"
#endif

namespace {

bool wholeNumber(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty() && value >= min && value <= max;
}

// "90s", "45m", "8h".
bool duration(const std::string& text, std::int64_t& ms) {
    if (text.size() < 2)
        return false;
    const char unit = text.back();
    const std::int64_t scale = unit == 's'   ? 1000
                               : unit == 'm' ? 60'000
                               : unit == 'h' ? 3'600'000
                                             : 0;
    std::int64_t count = 0;
    if (scale == 0 || !wholeNumber(text.substr(0, text.size() - 1), 1,
                                   std::numeric_limits<std::int64_t>::max() / scale, count))
        return false;
    ms = count * scale;
    return true;
}

} // namespace

namespace {

// What the arguments said so far.
struct Parsed {
    Options& o;
    std::string value;              // the value of the option being taken
    std::vector<std::string> given; // every option named, in order
    bool headless = false, diagnose = false, help = false, version = false, labSync = false;
    bool lab = false;
    bool has(const char* option) const {
        return std::find(given.begin(), given.end(), option) != given.end();
    }
};

// One option: its name, what its value is (nullptr for none), and how it is taken; false with
// what was wrong.
struct Rule {
    const char* name;
    const char* value;
    bool (*take)(Parsed& p, std::string& error);
};

// A card's ID names a file of its own: letters, digits, '.', '-' and '_'.
bool validCard(const char* option, const std::string& id, std::string& into, std::string& error) {
    if (!validCardId(QString::fromStdString(id))) {
        error = std::string(option) + " takes a card's ID: 1 to 64 letters, digits, '.', '-' " +
                "and '_', not beginning with '.'; not \"" + id + "\"";
        return false;
    }
    into = id;
    return true;
}

} // namespace

bool validOperator(const std::string& name) {
    const QString text = QString::fromStdString(name);
    return !text.trimmed().isEmpty() && text.size() <= 64 &&
           std::none_of(text.begin(), text.end(), [](QChar c) {
               return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                      c == QChar::ParagraphSeparator;
           });
}

namespace {

bool milliseconds(Parsed& p, const char* option, int min, int max, int& into, std::string& error) {
    std::int64_t ms = 0;
    if (!wholeNumber(p.value, min, max, ms)) {
        error = std::string(option) + " takes milliseconds from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not \"" + p.value + "\"";
        return false;
    }
    into = static_cast<int>(ms);
    return true;
}

const Rule kRules[] = {
    {"--help", nullptr, [](Parsed& p, std::string&) { return p.help = true; }},
    {"-h", nullptr, [](Parsed& p, std::string&) { return p.help = true; }},
    {"--version", nullptr, [](Parsed& p, std::string&) { return p.version = true; }},
    {"--headless", nullptr, [](Parsed& p, std::string&) { return p.headless = true; }},
    {"--diagnose", nullptr, [](Parsed& p, std::string&) { return p.diagnose = true; }},
    {"--repeat", "a number of repeats",
     [](Parsed& p, std::string& error) {
         std::int64_t n = 0;
         if (wholeNumber(p.value, 1, 100, n)) {
             p.o.repeat = static_cast<int>(n);
             return true;
         }
         error = "--repeat takes a whole number from 1 to 100, not \"" + p.value + "\"";
         return false;
     }},
    {"--json", "a file name",
     [](Parsed& p, std::string&) { return !(p.o.json = p.value).empty(); }},
    {"--card", "a card's ID, the serial on its label",
     [](Parsed& p, std::string& error) { return validCard("--card", p.value, p.o.card, error); }},
    {"--card-history", "a card's ID",
     [](Parsed& p, std::string& error) {
         return validCard("--card-history", p.value, p.o.cardHistory, error);
     }},
    {"--relay-life", "a number of closings",
     [](Parsed& p, std::string& error) {
         if (wholeNumber(p.value, 1, std::numeric_limits<std::int64_t>::max(), p.o.relayLife))
             return true;
         error =
             "--relay-life takes a whole number of closings, at least 1, not \"" + p.value + "\"";
         return false;
     }},
    {"--metrics", "a file name",
     [](Parsed& p, std::string&) { return !(p.o.metrics = p.value).empty(); }},
    {"--lab-db", "a database URL",
     [](Parsed& p, std::string& error) {
         QString why;
         if (LabDatabase::validUrl(QString::fromStdString(p.value), why) && !p.value.empty()) {
             p.o.labDb = p.value;
             return true;
         }
         error = "--lab-db: " + why.toStdString();
         return false;
     }},
    {"--limits", "a limits file",
     [](Parsed& p, std::string&) { return !(p.o.limits = p.value).empty(); }},
    {"--operator", "a name",
     [](Parsed& p, std::string& error) {
         if (validOperator(p.value)) {
             p.o.operatorName = p.value;
             return true;
         }
         error = "--operator takes a name of 1 to 64 characters without control characters, "
                 "not \"" +
                 p.value + "\"";
         return false;
     }},
    {"--runs", "a number of runs",
     [](Parsed& p, std::string& error) {
         std::int64_t n = 0;
         if (wholeNumber(p.value, 1, 100000, n)) {
             p.o.runs = static_cast<int>(n);
             return true;
         }
         error = "--runs takes a whole number from 1 to 100000, not \"" + p.value + "\"";
         return false;
     }},
    {"--no-log", nullptr, [](Parsed& p, std::string&) { return p.o.noLog = true; }},
    {"--lab-sync", nullptr, [](Parsed& p, std::string&) { return p.labSync = true; }},
    {"--lab", nullptr, [](Parsed& p, std::string&) { return p.lab = true; }},
    {"--device", "a device spec (see --help)",
     [](Parsed& p, std::string& error) {
         DeviceSpec spec;
         std::string why;
         if (!parseDeviceSpec(p.value, spec, why)) {
             error = "--device " + p.value + ": " + why;
             return false;
         }
         p.o.device = spec;
         return true;
     }},
    {"--log", "a file name",
     [](Parsed& p, std::string&) { return !(p.o.logFile = p.value).empty(); }},
    {"--junit", "a file name",
     [](Parsed& p, std::string&) { return !(p.o.junit = p.value).empty(); }},
    {"--summary", "a run log",
     [](Parsed& p, std::string&) { return !(p.o.summary = p.value).empty(); }},
    {"--html", "a file name",
     [](Parsed& p, std::string&) { return !(p.o.html = p.value).empty(); }},
    {"--loops", "a number of loops",
     [](Parsed& p, std::string& error) {
         if (wholeNumber(p.value, 1, std::numeric_limits<std::int64_t>::max(), p.o.loops))
             return true;
         error = "--loops takes a whole number of loops, at least 1, not \"" + p.value + "\"";
         return false;
     }},
    {"--duration", "a time such as 90s, 45m or 8h",
     [](Parsed& p, std::string& error) {
         if (duration(p.value, p.o.durationMs))
             return true;
         error = "--duration takes a time such as 90s, 45m or 8h, not \"" + p.value + "\"";
         return false;
     }},
    // The spin controls' ranges: the step period 20-10000 ms, the read-back 5-500 ms.
    {"--step", "a number of milliseconds",
     [](Parsed& p, std::string& error) {
         return milliseconds(p, "--step", 20, 10000, p.o.stepMs, error);
     }},
    {"--readback", "a number of milliseconds",
     [](Parsed& p, std::string& error) {
         return milliseconds(p, "--readback", 5, 500, p.o.readbackMs, error);
     }},
};

// Takes one argument, and its value from the next where it has one; false with what was wrong.
bool takeArgument(const std::vector<std::string>& args, std::size_t& i, Parsed& p,
                  std::string& error) {
    std::string name = args[i];
    const std::size_t eq = name.rfind("--", 0) == 0 ? name.find('=') : std::string::npos;
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
        p.value = name.substr(eq + 1);
        name.resize(eq);
    }
    const auto rule = std::find_if(std::begin(kRules), std::end(kRules),
                                   [&](const Rule& r) { return name == r.name; });
    if (rule == std::end(kRules)) {
        error = "unknown argument \"" + args[i] + "\"";
        return false;
    }
    if (!rule->value && inlineValue) {
        error = name + " takes no value";
        return false;
    }
    if (rule->value && !inlineValue) {
        if (i + 1 >= args.size()) {
            error = name + " needs " + rule->value;
            return false;
        }
        p.value = args[++i];
    }
    p.given.push_back(name);
    if (rule->take(p, error))
        return true;
    if (error.empty())
        error = name + " needs " + rule->value;
    return false;
}

// The options that belong to a run without a display.
constexpr const char* kRunOnly[] = {"--loops", "--duration", "--step", "--readback", "--junit"};
// (--readback and --junit go with --diagnose too.)

bool summaryMode(const Parsed& p, std::string& error) {
    for (const std::string& option : p.given)
        if (option != "--summary" && option != "--html") {
            error = "--summary reads a log and runs nothing: it takes only --html FILE";
            return false;
        }
    p.o.mode = Options::Mode::Summary;
    return true;
}

bool windowMode(const Parsed& p, std::string& error) {
    for (const char* option : kRunOnly)
        if (p.has(option)) {
            error = std::string(option) + " belongs to a headless run: add --headless";
            return false;
        }
    return true;
}

bool diagnoseMode(const Parsed& p, std::string& error) {
    p.o.mode = Options::Mode::Diagnose;
    for (const char* option :
         {"--headless", "--loops", "--duration", "--step", "--summary", "--metrics"})
        if (p.has(option)) {
            error = std::string(option) + " does not go with --diagnose";
            return false;
        }
    if (!p.o.device) {
        error = "--diagnose needs --device SPEC: nobody is there to choose";
        return false;
    }
    return true;
}

bool headlessMode(const Parsed& p, std::string& error) {
    p.o.mode = Options::Mode::Headless;
    if (!p.o.device) {
        error = "--headless needs --device SPEC: nobody is there to choose";
        return false;
    }
    if (p.has("--loops") == p.has("--duration")) {
        error = "--headless needs either --loops N or --duration TIME, and only one";
        return false;
    }
    return true;
}

} // namespace

bool parseCommandLine(const std::vector<std::string>& args, Options& o, std::string& error) {
    o = {};
    Parsed p{o, {}, {}};
    for (std::size_t i = 0; i < args.size(); ++i)
        if (!takeArgument(args, i, p, error))
            return false;
    if (p.help || p.version) {
        o.mode = p.help ? Options::Mode::Help : Options::Mode::Version;
        return true;
    }
    if (p.has("--log") && p.o.noLog) {
        error = "--log and --no-log exclude each other";
        return false;
    }
    if (p.labSync) {
        if (p.given.size() != 1) {
            error = "--lab-sync delivers the lab's queue and runs nothing: it takes no other "
                    "option";
            return false;
        }
        p.o.mode = Options::Mode::LabSync;
        return true;
    }
    if (p.lab) {
        for (const std::string& option : p.given)
            if (option != "--lab" && option != "--lab-db" && option != "--limits") {
                error = "--lab opens the lab's window and runs nothing: it takes only --lab-db "
                        "URL and --limits FILE";
                return false;
            }
        p.o.mode = Options::Mode::Lab;
        return true;
    }
    if (p.has("--card-history")) {
        for (const std::string& option : p.given)
            if (option != "--card-history" && option != "--lab-db" && option != "--limits" &&
                option != "--runs" && option != "--html") {
                error = "--card-history prints a card's book and runs nothing: it takes only "
                        "--lab-db URL, --limits FILE, --runs N and --html FILE";
                return false;
            }
        p.o.mode = Options::Mode::CardHistory;
        return true;
    }
    if (p.has("--runs")) {
        error = "--runs belongs to --card-history ID";
        return false;
    }
    if (p.has("--relay-life") && !p.has("--card")) {
        error = "--relay-life counts a card's closings: add --card ID";
        return false;
    }
    if (p.diagnose)
        return diagnoseMode(p, error);
    if (p.has("--summary"))
        return summaryMode(p, error);
    if (p.has("--limits") && !p.headless) {
        error = "--limits judges a headless run, a diagnosis or a card's history";
        return false;
    }
    for (const char* option : {"--html", "--json", "--repeat"})
        if (p.has(option)) {
            error = std::string(option) + (std::string(option) == "--html"
                                               ? " belongs to --summary LOG or --diagnose"
                                               : " belongs to --diagnose");
            return false;
        }
    return p.headless ? headlessMode(p, error) : windowMode(p, error);
}

// The device specs every backend takes, then each backend's own section.
std::string deviceHelp() {
    std::string specs = "Device specs:\n";
    std::string more;
    for (const Backend* b : backends()) {
        specs += b->help;
        if (!b->moreHelp.empty())
            more += "\n" + b->moreHelp;
    }
    return specs + more + "\n";
}

std::string examples() {
    std::string lines;
    for (const Backend* b : backends())
        lines += b->examples;
    return lines;
}

std::string usageText() {
    return "Usage: looptest [--device SPEC] [--card ID [--relay-life N]] [--operator NAME] "
           "[--metrics FILE] [--log FILE | --no-log]\n"
           "  or:  looptest --headless --device SPEC (--loops N | --duration TIME) [--step MS] "
           "[--readback MS] [--card ID [--relay-life N]] [--limits FILE] [--operator NAME] "
           "[--metrics FILE] [--log FILE | --no-log] [--junit FILE]\n"
           "  or:  looptest --diagnose --device SPEC [--repeat N] [--readback MS] [--card ID "
           "[--relay-life N]] [--limits FILE] [--operator NAME] [--json FILE] [--html FILE] "
           "[--junit FILE] [--log FILE | --no-log]\n"
           "  or:  looptest --summary LOG [--html FILE]\n"
           "  or:  looptest --card-history ID [--lab-db URL] [--limits FILE] [--runs N] "
           "[--html FILE]\n"
           "  or:  looptest --lab [--lab-db URL] [--limits FILE]\n"
           "  or:  looptest --lab-sync\n"
           "  or:  looptest --help | --version\n";
}

std::string helpText() {
    return usageText() +
           "Tests a card of 16 relay outputs wired back to 16 inputs (relay r to input 15 - r):\n"
           "switches the relays, reads the inputs back after a set delay, and counts mismatches\n"
           "per relay. Without --headless the window opens; the request box and the device\n"
           "chooser show, with the device named by --device preselected (Enter, Enter starts).\n"
           "\n"
           "Options:\n"
           "  --device SPEC    the device and its settings (below)\n"
           "  --headless       run without a display: open SPEC, set the speeds, press Auto, run\n"
           "                   until N loops or TIME, press Stop, let the last read-back finish,\n"
           "                   press OK (every relay opens) and end\n"
           "  --loops N        end a headless run when the loop count reaches N\n"
           "  --duration TIME  end a headless run after TIME: 90s, 45m, 8h\n"
           "  --step MS        the auto step period, 20 to 10000 ms (default 100)\n"
           "  --readback MS    the read-back delay after each write, 5 to 500 ms (default 5); a\n"
           "                   diagnosis calls a channel slower than it slow\n"
           "  --junit FILE     write a JUnit XML report: one test case per relay, one for the\n"
           "                   port reads, one for the writes charged to no relay; of a\n"
           "                   diagnosis, one per channel\n"
           "  --log FILE       keep the run's record in FILE (default: a new file in\n"
           "                   ~/.local/share/looptest/runs/)\n"
           "  --no-log         keep no record of the run\n"
           "  --summary LOG    print the counts per relay of a run's log and its verdict, also of\n"
           "                   one cut short by a crash (from its last checkpoint); every row is\n"
           "                   checked, and a log that breaks the format or contradicts itself\n"
           "                   is damaged and never passes\n"
           "  --html FILE      with --summary: also write a report with a timeline of the errors;\n"
           "                   with --diagnose: the map as a matrix and each relay's times\n"
           "                   against their limits; with --card-history: each relay's times\n"
           "                   over the card's diagnoses, their limits and its life used\n"
           "  --diagnose       diagnose the card of SPEC without a display: time each relay's\n"
           "                   closing and opening, map which inputs follow which relay (all\n"
           "                   open, walking one, walking zero, all closed) and class each "
           "channel\n"
           "                   ok, open, stuck-active, miswired, short, intermittent or slow;\n"
           "                   every relay is open at the end\n"
           "  --repeat N       with --diagnose: each pattern, closing and opening N times, 1 to\n"
           "                   100 (default 3)\n"
           "  --json FILE      with --diagnose: write the diagnosis as JSON\n"
           "  --card ID        the card tested (the serial on its label: letters, digits, . - _):\n"
           "                   named in the record and the reports, and its runs kept in the\n"
           "                   lab's database: per run and relay its closings and errors; in\n"
           "                   the window, the chooser's card field, remembered for the next\n"
           "                   start\n"
           "  --card-history ID  print a card's book from the lab's database: per relay its\n"
           "                   closings, errors, errors per million closings and life used\n"
           "                   over all its runs, whichever PC tested it; its operate, release\n"
           "                   and bounce medians at its first and latest diagnosis; a FLAG\n"
           "                   line for each relay whose latest figure is marginal or failed,\n"
           "                   whose operate time grew by half or more, or that used most of\n"
           "                   its rated life; its last runs: when, which PC, who, how they\n"
           "                   ended, loops, errors; and how many of its runs wait on this PC\n"
           "                   to reach the database\n"
           "  --runs N         with --card-history: list the last N runs (default 10)\n"
           "  --limits FILE    the card type's limits, an INI file with one [limits] group:\n"
           "                   operate-ms, release-ms, bounce-ms, bounces, errors-per-million,\n"
           "                   rated-life (closings), marginal (the fraction of a limit past\n"
           "                   which a figure is marginal, default 0.8); defaults 10, 10, 3,\n"
           "                   10, 100, 10000000 (or limits in the settings file). A\n"
           "                   diagnosis judges each relay's median and worst times and its\n"
           "                   bounces, a headless run each relay's errors per million\n"
           "                   closings and its closings over the card's life: a figure past\n"
           "                   its limit fails, one past the marginal fraction passes with a\n"
           "                   note\n"
           "  --operator NAME  who tests (default: operator in the settings file, or the login\n"
           "                   name): kept in the record, the lab's database and the reports\n"
           "  --lab            open the lab's window: every card of the lab's database with\n"
           "                   its last run, runs, diagnoses, most used relay and flags (the\n"
           "                   flagged first); a card ID typed or scanned, then Enter, opens\n"
           "                   the card: its flags, a map of its relays, each relay's times\n"
           "                   over its diagnoses as charts, its runs, and Save page... (what\n"
           "                   --card-history --html writes); and the state of the lab's\n"
           "                   records: the database, whether it answers, the runs that wait\n"
           "                   on this PC, Deliver now (what --lab-sync does). It shows new\n"
           "                   runs by itself, from this PC or another\n"
           "  --lab-sync       deliver what waits in the lab's queue on this PC (runs whose\n"
           "                   database could not be reached: each run keeps its records in\n"
           "                   ~/.local/share/looptest/lab-queue/ first, and every start of\n"
           "                   looptest delivers what waits there, off the loop)\n"
           "  --lab-db URL     the lab's database of cards and runs that a lab's PCs share:\n"
           "                   postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, or\n"
           "                   sqlite:PATH (default: ~/.local/share/looptest/lab.sqlite, or\n"
           "                   lab-db in ~/.config/looptest/looptest.conf)\n"
           "  --relay-life N   with --card: warn (stderr, the record, the JUnit report) when a\n"
           "                   relay passes N closings over its life\n"
           "  --metrics FILE   keep the run's figures in FILE in Prometheus' text format, for\n"
           "                   the node exporter's textfile collector (name it *.prom): loops,\n"
           "                   errors by relay and kind, failed reads and writes, whether the\n"
           "                   run goes, the last error's and the start's time; replaced whole\n"
           "                   when they changed, at most every 10 s, and at the end\n"
           "  --help           show this help\n"
           "  --version        show the program's and Qt's versions\n"
           "\n" +
           deviceHelp() +
           "Exit status:\n"
           "  0        every loop passed; --summary: the log's run passed; --diagnose: every\n"
           "           channel is ok and no figure is past its limit\n"
           "  1        at least one error was counted: a mismatch, a failed write or read;\n"
           "           a relay's closings over the card's life are past its rated life;\n"
           "           --summary: the log's run failed, or its log was cut short;\n"
           "           --diagnose: a channel is not ok, a figure is past its limit, or the\n"
           "           diagnosis could not finish\n"
           "  2        the device could not be opened (the reason on stderr), or another\n"
           "           program holds it (named on stderr)\n"
           "  64       a bad command line, or a limits file refused (its line on stderr)\n"
           "  65       --summary: the log is damaged (its first line at fault on stderr)\n"
           "  66       --summary: the log cannot be read; --card-history: the card is unknown\n"
           "  69       --card-history: the lab's database cannot be read; --lab-sync: it\n"
           "           could not be reached, and runs still wait\n"
           "  70       an unexpected run-time error ended the run, or another program\n"
           "           drove the module (its counts up to then are kept)\n"
           "  73       --summary, --diagnose, --card-history: a report (--html, --json,\n"
           "           --junit) cannot be written\n"
           "  77       started set-uid or set-gid, refused\n"
           "  130, 143 stopped by SIGINT or SIGTERM (relays opened, reports written)\n"
           "\n"
           "A headless run shows its progress on stderr and prints a table of the counts on\n"
           "stdout when it ends.\n"
           "\n"
           "Examples:\n" +
           examples() + "  looptest --summary run.csv --html run.html\n";
}

std::string versionText() {
    return std::string("looptest ") + LOOPTEST_VERSION + " (Qt " + qVersion() + ")\n";
}
