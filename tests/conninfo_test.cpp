#include <gtest/gtest.h>

#include "utils/conninfo.h"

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

}  // namespace
