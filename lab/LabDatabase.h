#pragma once

#include <QDateTime>
#include <QString>

class QObject;

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// A lab's records in a database, through Qt SQL: a SQLite file on one PC (the default, in the
// user's data location), or a PostgreSQL database that a lab's PCs share. What is kept: the
// cards; each run (card, PC, device, started, ended, how it ended, verdict, loops, errors, log
// file, operator); per run and relay its closings and errors; per diagnosis and relay its class,
// times, bounces and verdicts, and the limits they were judged by. A card's book is the sum
// over its runs.
//
// Each run owns its rows and writes its own totals, so that runs at once on one card, on one
// PC or several, add up; a write is one transaction. A run is known by an identity of its own,
// made where it ran: writing it again (a delivery repeated after a crash or a time-out)
// replaces its totals, never adds to them.
class LabDatabase {
public:
    // The newest schema this program knows; a database of a newer one is refused.
    static constexpr int kSchemaVersion = 3;

    struct Counts {
        std::int64_t closings = 0;
        std::int64_t errors = 0;
        bool operator==(const Counts&) const = default;
    };
    using Relays = std::array<Counts, 16>;

    // A diagnosis's findings of one relay: its class, its times in ms (least, median, worst),
    // the most a closing bounced, and the verdicts ("pass", "marginal", "fail"; empty where
    // nothing was measured) of each figure and of the relay.
    struct Times {
        std::optional<double> least, median, worst;
        bool operator==(const Times&) const = default;
    };
    struct RelayFindings {
        QString kind;
        Times operate, release, bounce;
        int bounces = 0;
        QString operateVerdict, releaseVerdict, bounceVerdict, bouncesVerdict, verdict;
        bool operator==(const RelayFindings&) const = default;
    };
    struct Diagnosis {
        std::array<RelayFindings, 16> relays;
        std::vector<std::pair<QString, double>> limits; // by their keys in a limits file
        bool operator==(const Diagnosis&) const = default;
    };

    struct Run {
        qint64 id = 0; // the database's own, once written
        QString uid;   // the run's identity wherever it is written (a UUID)
        QString card, host, device, log;
        QDateTime started, ended;
        QString ending;  // how it ended: "running", "passed", "failed", "stopped", ...
        QString verdict; // "pass", "fail", or empty while it runs
        std::int64_t loops = 0, errors = 0;
        Relays relays{};
        QString operatorName;               // who tested
        std::optional<Diagnosis> diagnosis; // a diagnosis's findings
    };

    // A diagnosis of the card, as its history follows it.
    struct Diagnosed {
        QDateTime started;
        std::array<RelayFindings, 16> relays;
    };

    struct History {
        QString card;
        QDateTime firstSeen;
        std::int64_t runs = 0;
        Relays relays{};                  // the sums over all its runs
        std::vector<Run> lastRuns;        // the newest first
        std::vector<Diagnosed> diagnoses; // every diagnosis of the card, the oldest first
    };

    // url: "postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE", "sqlite:PATH", or empty for the
    // default SQLite file. A SQLite file another program has locked is waited for busyMs at
    // most.
    explicit LabDatabase(const QString& url = {}, int busyMs = 10000);
    ~LabDatabase();
    LabDatabase(const LabDatabase&) = delete;
    LabDatabase& operator=(const LabDatabase&) = delete;

    // The default SQLite file: looptest/lab.sqlite in the user's data location.
    static QString defaultPath();
    // The SQLite file a url names (the default one for an empty url), or empty for a server.
    static QString sqlitePath(const QString& url);
    // Whether url names a database this program can use; why not, in words.
    static bool validUrl(const QString& url, QString& why);
    // What the url names, without its password, for messages.
    QString where() const;

    // Connects, and brings the schema up to date (or refuses a newer one); false with why.
    bool open(QString& why);
    bool isOpen() const;
    // Whether the last failure is one that trying again will not mend: a newer schema.
    bool refused() const { return refused_; }

    // Makes the card known; on its first use here, with takenIn (what the card's records held
    // before the database, as one run), in the same transaction.
    bool knowCard(const QString& card, const Run* takenIn, QString& why);
    // Writes a run, its fields and totals, by its uid: added the first time, replaced after;
    // one transaction. Its id is set.
    bool writeRun(Run& run, QString& why);
    // A card's book and its last runs; false with why when it cannot be read. known is false
    // for a card the database has never seen.
    bool history(const QString& card, int lastRuns, History& out, bool& known, QString& why);
    // Every card's book, its last runs and its diagnoses, read as history() reads one: the lab
    // at a glance. Ordered by card.
    bool histories(int lastRuns, std::vector<History>& out, QString& why);
    // Where a database that a lab's PCs share tells of each run written (its card), for those
    // that listen; none for a SQLite file.
    static constexpr const char* kRunsChannel = "looptest_runs";
    // Calls onRun, in context's thread, with the card of each run written to a PostgreSQL
    // database from now on; nothing for a SQLite file. False when the server refuses.
    bool listen(QObject* context, std::function<void(const QString& card)> onRun);
    // Whether the database still answers; why not.
    bool ping(QString& why);

private:
    bool migrate(QString& why);
    bool writeDiagnosis(qint64 run, const Diagnosis& diagnosis, QString& why);
    bool readHistories(const QString* card, int lastRuns, std::vector<History>& out, QString& why);
    bool exec(const QString& sql, QString& why);

    QString url_;
    int busyMs_;
    QString connection_;
    bool postgres_ = false;
    bool refused_ = false;
};
