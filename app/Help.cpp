// What the program says of itself: its synopsis, --help (from which the manual page is made)
// and --version.

#include "app/CommandLine.h"

#include "card/Backend.h"

#include <QtGlobal>

#ifndef LOOPTEST_VERSION
#define LOOPTEST_VERSION "unknown"
#endif

namespace {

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

} // namespace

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
           "                   runs by itself, from this PC or another. Diagnose... (Ctrl+D)\n"
           "                   diagnoses a card as --diagnose does, on a device spec or one\n"
           "                   chosen: its progress, each relay's figures as they come,\n"
           "                   Cancel (Esc) as SIGINT, the outcome kept until the next card,\n"
           "                   and Save report... (what --html, --json or --junit write)\n"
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
