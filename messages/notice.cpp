#include "messages/notice.h"

#include "context/vivovi.h"
#include "utils/DataReader.h"

namespace {

// 0 or 3: e-mail (sent as 3, empty phone); 1 or 4: phone message (sent as 4,
// the recipient also in phone); any other type is sent unchanged without
// recipient keys.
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
        default:
            request["deliverytype"] = deliveryType;
            break;
    }
}

}  // namespace

RequestMap NoticeRequest(VORN::vorn_vivovi& context, VORN::DataReader& queueRow, int tipo, int msgtype, int vid,
                         const Json::Value& data) {
    Json::Value notice(Json::objectValue);
    notice["tipo"] = tipo;
    notice["clienteid"] = context.clientId;
    notice["cliente_nome"] = context.clientName.str();
    notice["cliente_nome_curto"] = context.clientShortName.str();
    notice["msg"] = data;

    RequestMap request = BaseRequest(context, queueRow, msgtype, vid);
    request["subject"] = "";
    request["toname"] = "";
    request["msghtml"] = "";
    // Kept as a value: the body writer serialises it once, straight into
    // the body as the text of msgtext.
    request["msgtext"] = notice;
    SetRecipientByDeliveryType(request, queueRow.GetInt("deliverytype"), queueRow.GetString("toemail"));
    return request;
}
