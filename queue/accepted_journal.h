#pragma once
// The journal of accepted posts: a small file in the data directory that
// holds, for every message the endpoint accepted whose write-back has not
// landed yet, what that write-back must write. It is synced to disk before
// the write-back runs, so that a failed write-back (a lock, a trigger, a
// lost database, a stop or a crash right after) is retried instead of the
// message being posted a second time.

#include <string>
#include <vector>

#include "queue/write_back.h"

// One accepted post whose write-back is still open.
struct JournalEntry {
    int rowId = 0;
    int tipo = 0;
    // The row's creation time as the pass read it: a row of the same id
    // created later is not the row that was posted.
    std::string dtcriacao;
    AnswerWrite answer;  // accepted; text is the endpoint's msgid
};

class AcceptedJournal {
public:
    // The journal of the data directory dataDir; reads nothing yet.
    explicit AcceptedJournal(const std::string& dataDir);
    AcceptedJournal(const AcceptedJournal&) = delete;
    AcceptedJournal& operator=(const AcceptedJournal&) = delete;

    // The journal's file.
    const std::string& Path() const { return path_; }

    // Reads the file: true with its entries in hand (none when there is no
    // file); false, with the reason (line and what is wrong) in *error, when
    // it exists and cannot be read or parsed. Nothing is dropped silently.
    bool Load(std::string* error);

    // Adds the entry (replacing one of the same row) and rewrites the file
    // whole, synced to disk. true once it is durable; false with the reason
    // in *error, the entry then held in memory only.
    bool Add(const JournalEntry& entry, std::string* error);

    // Removes the row's entry and rewrites the file, synced. true on
    // success (also when there was none); false with the reason in *error,
    // the entry then gone from memory but maybe still on disk, where the
    // next start finds its row written and drops it.
    bool Remove(int rowId, std::string* error);

    // Whether an entry for the row is open.
    bool Holds(int rowId) const;

    const std::vector<JournalEntry>& Entries() const { return entries_; }

    // The file's text for entries, and entries from such a text: false with
    // "line N: ..." in *error when the text is not a journal.
    static std::string Format(const std::vector<JournalEntry>& entries);
    static bool Parse(const std::string& text, std::vector<JournalEntry>* entries, std::string* error);

private:
    bool Save(std::string* error);

    std::string path_;
    std::vector<JournalEntry> entries_;
};
