/*
 * Expectations shared by the notice sender tests. They provide a table of queued delivery types,
 * each with the type that is sent and the recipient keys the request must carry. One check tests a
 * request against a row of that table, and another tests the queue row's written columns after an
 * accepted send.
 */
#include "support/notice_checks.h"

#include <gtest/gtest.h>

namespace testsupport {

const std::vector<DeliveryCase>& NoticeDeliveryCases() {
    // Built once and kept for the whole process; each entry holds the queued type, the sent type,
    // whether toemail and email appear, and whether phone carries the recipient.
    static const std::vector<DeliveryCase> cases = {
        {0, 3, true, false},  {3, 3, true, false},  {1, 4, true, true},     {4, 4, true, true},
        {2, 2, false, false}, {5, 5, false, false}, {-1, -1, false, false},
    };
    return cases;
}

void ExpectNoticeRecipient(const Json::Value& request, const DeliveryCase& c, const std::string& to) {
    EXPECT_EQ(request["deliverytype"], c.sent);
    for (const char* key : {"subject", "toname", "msghtml"}) EXPECT_EQ(request[key], "") << key;
    if (c.recipient) {
        EXPECT_EQ(request["toemail"], to);
        EXPECT_EQ(request["email"], to);
        // In the e-mail cases phone must be present but empty, not absent.
        EXPECT_EQ(request["phone"], c.phone ? to : "");
    } else {
        // The types in this table other than 0, 1, 3 and 4 must leave all three recipient keys out
        // entirely.
        for (const char* key : {"toemail", "email", "phone"}) EXPECT_FALSE(request.isMember(key)) << key;
    }
}

void ExpectAcceptedNoticeRow(SenderFixture& fixture, int id, const std::string& to) {
    EXPECT_EQ(fixture.Column(id, "status"), "46");
    EXPECT_EQ(fixture.Column(id, "statusmsg"), "Enviado");
    EXPECT_EQ(fixture.Column(id, "toemail"), to);
    EXPECT_EQ(fixture.Column(id, "toname"), "");
    EXPECT_EQ(fixture.Column(id, "fromname"), "Quenbra");
    EXPECT_EQ(fixture.Column(id, "fromemail"), "noreply@example.test");
}

}  // namespace testsupport
