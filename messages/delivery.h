#pragma once
// Recipient keys of parcel and report notices, chosen by the queued
// delivery type.

#include "messages/request.h"

// 0 or 3: e-mail (sent as 3, empty phone); 1 or 4: phone message (sent as 4,
// the recipient also in phone); any other type is sent unchanged without
// recipient keys.
void SetRecipientByDeliveryType(RequestMap& request, int deliveryType, const u_string& recipient);
