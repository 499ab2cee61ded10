#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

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

TEST(SessionKeywords, NameTheDaemonItsModeHostAndProcess) {
    VORN::Config.clientId = 42;
    VORN::Config.sharedQueue = 1;
    const std::string ours = VORN::ApplicationName("");
    const std::string tail = ":" + std::to_string(getpid());
    EXPECT_EQ(ours.rfind("trelvano 42 shared ", 0), 0u) << ours;
    EXPECT_EQ(ours.substr(ours.size() - tail.size()), tail) << ours;
    EXPECT_EQ(VORN::ApplicationName(VORN::kClaimRole), ours + " claims");
    EXPECT_LE(VORN::ApplicationName(VORN::kClaimRole).size(), 63u);
    VORN::Config.sharedQueue = 0;
    EXPECT_EQ(VORN::ApplicationName("").rfind("trelvano 42 single ", 0), 0u);
    const auto keywords = VORN::SessionKeywords("");
    ASSERT_EQ(keywords.size(), 1u);
    EXPECT_EQ(keywords[0].keyword, "application_name");
    EXPECT_EQ(keywords[0].value, VORN::ApplicationName(""));
    VORN::Config = VORN::sConfig();
}

}  // namespace
