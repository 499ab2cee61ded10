#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/config.h"
#include "utils/conninfo.h"
#include "utils/session.h"

namespace {

TEST(DescribeConnection, ShowsWhereNeverThePassword) {
    struct Case {
        const char* conninfo;
        const char* shown;
    } cases[] = {
        {"host=db.local port=5433 dbname=acesso user=trelvano password=s3cret sslmode=require",
         "host=db.local port=5433 dbname=acesso user=trelvano"},
        {"password='with spaces s3cret' dbname=x", "dbname=x"},
        {"postgresql://trelvano:s3cret@db.local:5433/acesso?application_name=t",
         "host=db.local port=5433 dbname=acesso user=trelvano"},
        {"postgresql://db.local/acesso?password=s3cret", "host=db.local dbname=acesso"},
        {"", "(libpq defaults)"},
        {"dbname='unterminated s3cret", "(unreadable connection string)"},
        {"nonsense s3cret", "(unreadable connection string)"},
    };
    for (const auto& c : cases) {
        std::string shown = VORN::DescribeConnection(c.conninfo);
        EXPECT_EQ(shown, c.shown) << c.conninfo;
        EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    }
}

TEST(SessionKeywords, FillInWhatTheConnectionStringLeavesUnset) {
    VORN::Config.clientId = 42;
    VORN::Config.sharedQueue = 1;
    const std::string ours = VORN::ApplicationName("");
    const std::string tail = ":" + std::to_string(getpid());
    EXPECT_EQ(ours.rfind("trelvano 42 shared ", 0), 0u) << ours;
    EXPECT_EQ(ours.substr(ours.size() - tail.size()), tail) << ours;
    EXPECT_LE(VORN::ApplicationName(VORN::kClaimRole).size(), 63u);
    EXPECT_EQ(VORN::ApplicationName(VORN::kClaimRole), ours + " claims");

    struct Case {
        const char* conninfo;
        std::string role;
        std::map<std::string, std::string> expected;  // "" for: absent
    } cases[] = {
        {"dbname=x", "", {{"dbname", "x"}, {"application_name", ours}, {"keepalives_idle", ""}}},
        {"dbname=x application_name=mine", "", {{"application_name", "mine"}}},
        {"postgresql://h/db?application_name=u", "", {{"host", "h"}, {"dbname", "db"}, {"application_name", "u"}}},
        {"dbname=x", VORN::kClaimRole,
         {{"application_name", ours + " claims"}, {"keepalives_idle", "10"}, {"tcp_user_timeout", "30000"}}},
        {"dbname=x keepalives_idle=99", VORN::kClaimRole, {{"keepalives_idle", "99"}, {"keepalives_count", "4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conninfo) + " / " + c.role);
        std::vector<VORN::SessionKeyword> merged;
        std::string error;
        ASSERT_TRUE(VORN::MergedConnectionKeywords(c.conninfo, c.role, &merged, &error)) << error;
        std::map<std::string, std::string> got;
        for (const auto& k : merged) {
            EXPECT_EQ(got.count(k.keyword), 0u) << k.keyword << " twice";
            got[k.keyword] = k.value;
        }
        for (const auto& e : c.expected) EXPECT_EQ(got[e.first], e.second) << e.first;
    }
    std::vector<VORN::SessionKeyword> merged;
    std::string error;
    EXPECT_FALSE(VORN::MergedConnectionKeywords("not a connection string", "", &merged, &error));
    EXPECT_NE(error, "");
    EXPECT_TRUE(merged.empty());
    VORN::Config = VORN::sConfig();
}

}  // namespace
