/*
 * Fills a notice request's recipient keys from the queued delivery type, folding type 0 into 3 and
 * type 1 into 4 before sending.
 */
#include "messages/delivery.h"

void SetRecipientByDeliveryType(RequestMap& request, int deliveryType, const u_string& recipient) {
    switch (deliveryType) {
        case 0:
        case 3:
            request["toemail"] = recipient.str();
            request["email"] = recipient.str();
            request["phone"] = "";
            request["deliverytype"] = 3;
            break;
        case 1:
        case 4:
            request["toemail"] = recipient.str();
            request["email"] = recipient.str();
            request["phone"] = recipient.str();
            request["deliverytype"] = 4;
            break;
        // Here only deliverytype is set, so toemail, email and phone keep whatever the request
        // already held.
        default:
            request["deliverytype"] = deliveryType;
            break;
    }
}
