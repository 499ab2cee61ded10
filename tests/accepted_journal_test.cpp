// The journal of accepted posts on real files: what goes in comes back out
// byte for byte after a restart, and a file that is not a whole journal is
// refused with the line that is wrong, never read as fewer entries.

#include "queue/accepted_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

using testsupport::TempDir;

JournalEntry Entry(int row, const std::string& msgid, const std::string& toEmail, bool degradedName) {
    JournalEntry e;
    e.rowId = row;
    e.tipo = 103;
    e.dtcriacao = "2024-03-01 07:00:00.123456";
    e.answer.accepted = true;
    e.answer.text = u_string(msgid);
    e.answer.fromEmail = "noreply@example.test";
    e.answer.fromName = "Quenbra";
    e.answer.toEmail = VORN::DbText(u_string(toEmail));
    e.answer.toName = VORN::DbText(u_string("Jos\xe9 d'Avila"), degradedName);
    return e;
}

void ExpectSame(const JournalEntry& a, const JournalEntry& b) {
    EXPECT_EQ(a.rowId, b.rowId);
    EXPECT_EQ(a.tipo, b.tipo);
    EXPECT_EQ(a.dtcriacao, b.dtcriacao);
    EXPECT_TRUE(b.answer.accepted);
    EXPECT_EQ(a.answer.text.str(), b.answer.text.str());
    EXPECT_EQ(a.answer.fromEmail.str(), b.answer.fromEmail.str());
    EXPECT_EQ(a.answer.fromName.str(), b.answer.fromName.str());
    EXPECT_EQ(a.answer.toEmail.degraded, b.answer.toEmail.degraded);
    if (!a.answer.toEmail.degraded) {
        EXPECT_EQ(a.answer.toEmail.text.str(), b.answer.toEmail.text.str());
    }
    EXPECT_EQ(a.answer.toName.degraded, b.answer.toName.degraded);
    if (!a.answer.toName.degraded) {
        EXPECT_EQ(a.answer.toName.text.str(), b.answer.toName.text.str());
    }
}

// Entries survive a restart with every byte: separators, escapes and
// Latin-1 in the texts; a recipient text that lost characters stays
// unwritten. Removing one leaves the others; the file is the daemon's only.
TEST(AcceptedJournal, EntriesSurviveARestartByteForByte) {
    TempDir dir;
    const std::vector<JournalEntry> entries = {
        Entry(7, "0001-ab\tc\\n=\n\r", "maria@example.test", false),
        Entry(2147483647, "", "a\\b\xe7\xe3o@example.test", true),
    };
    {
        AcceptedJournal journal(dir.Path());
        std::string loadError;
        ASSERT_TRUE(journal.Load(&loadError)) << loadError;
        for (const JournalEntry& e : entries) {
            std::string error;
            ASSERT_TRUE(journal.Add(e, &error)) << error;
        }
        EXPECT_TRUE(journal.Holds(7));
        EXPECT_FALSE(journal.Holds(8));
    }
    struct stat st {};
    ASSERT_EQ(stat((dir.Path() + "/accepted-posts.journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AcceptedJournal again(dir.Path());
    std::string error;
    ASSERT_TRUE(again.Load(&error)) << error;
    ASSERT_EQ(again.Entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) ExpectSame(entries[i], again.Entries()[i]);

    ASSERT_TRUE(again.Remove(7, &error)) << error;
    AcceptedJournal third(dir.Path());
    ASSERT_TRUE(third.Load(&error)) << error;
    ASSERT_EQ(third.Entries().size(), 1u);
    ExpectSame(entries[1], third.Entries()[0]);
    ASSERT_TRUE(third.Remove(2147483647, &error)) << error;
    AcceptedJournal empty(dir.Path());
    ASSERT_TRUE(empty.Load(&error)) << error;
    EXPECT_TRUE(empty.Entries().empty());
}

// No file: no entries. A file that is not a whole journal: refused, naming
// the line.
TEST(AcceptedJournal, AnythingButAWholeJournalIsRefused) {
    const std::string good = AcceptedJournal::Format({Entry(5, "m-1", "x@example.test", false)});
    const std::string line = good.substr(good.find("row="));
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // "" when it reads
    } cases[] = {
        {"only the header", AcceptedJournal::Format({}), ""},
        {"empty", "", ""},
        {"a whole entry", good, ""},
        {"the last line cut short", good.substr(0, good.size() - 5), "line 3 is cut short"},
        {"not key=value", "row 5\n", "line 1: a field without '='"},
        {"a bad escape", "row=5\ttipo=1\\x\n", "line 1: a bad escape in tipo"},
        {"a field missing", "row=5\ttipo=103\n", "line 1: no dtcriacao"},
        {"a field twice", "row=5\trow=6\n", "line 1: field row twice"},
        {"a row that is no id", std::string("row=0") + line.substr(line.find('\t')),
         "line 1: row is not a row id"},
        {"not an accepted post",
         line.substr(0, line.find("status=")) + "status=3" + line.substr(line.find('\t', line.find("status="))),
         "line 1: not an accepted post"},
        {"the same row twice", line + line, "line 2: row 5 twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<JournalEntry> entries;
        std::string error;
        EXPECT_EQ(AcceptedJournal::Parse(c.text, &entries, &error), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }

    TempDir dir;
    AcceptedJournal journal(dir.Path());
    std::string error;
    EXPECT_TRUE(journal.Load(&error)) << "no file is an empty journal: " << error;
    std::filesystem::create_directory(journal.Path());
    EXPECT_FALSE(journal.Load(&error)) << "a directory in its place";
    EXPECT_FALSE(error.empty());
}

}  // namespace
