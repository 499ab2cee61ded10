#pragma once
// Checks shared by the parcel and report notice tests: both senders choose
// the recipient keys by the queued delivery type and write the recipient
// back the same way.

#include <json/value.h>

#include <string>
#include <vector>

#include "support/sender_fixture.h"

namespace testsupport {

struct DeliveryCase {
    int queued;
    int sent;
    bool recipient;  // toemail and email present
    bool phone;      // phone carries the recipient (else "" when recipient)
};

// 0 and 3 go out as e-mail (3), 1 and 4 as phone messages (4); any other
// type goes unchanged and without recipient keys.
const std::vector<DeliveryCase>& NoticeDeliveryCases();

// The request's deliverytype and recipient keys for the case, and the
// empty subject, toname and msghtml of every notice.
void ExpectNoticeRecipient(const Json::Value& request, const DeliveryCase& c, const std::string& to);

// An accepted notice: status 46 "Enviado", the queued recipient, no name,
// and the sender columns.
void ExpectAcceptedNoticeRow(SenderFixture& fixture, int id, const std::string& to);

}  // namespace testsupport
