// Visitor invitation (tipo 0): an HTML and plain-text message with the
// invitation card, whose QR code the visitor shows at the site's reader.

#include <json/value.h>

#include <string>

#include "messages/request_body.h"
#include "messages/submit.h"
#include "messages/senders.h"
#include "platform/file.h"
#include "context/vivovi.h"
#include "queue/message_status.h"
#include "queue/outcome.h"
#include "queue/write_back.h"
#include "utils/DataReader.h"

#ifndef TRELVANO_SITE_URL
// A build may define either macro to change the footer's link target and its shown text; these are
// used only when the build sets none.
#define TRELVANO_SITE_URL "https://www.quenbra.com.br"
#endif
#ifndef TRELVANO_SITE_HOST
#define TRELVANO_SITE_HOST "www.quenbra.com.br"
#endif

namespace {

// The img tag refers to cid img1.png, which must match the cid of the inline attachment built in
// SendMessageToVisitor, or the card does not show in the body.
u_string InvitationHtml() {
    u_string html(
        "<html><body bgcolor=\"#ffffff\" text=\"#000000\"> <b>Voc\xea recebeu um convite digital</b><br> "
        "<img alt=\"Image inline\" src=\"cid:img1.png\" /> <br>Para parar de receber este email, consulte a "
        "administra\xe7\xe3o do local<br>");
    html += "<a href='";
    html += TRELVANO_SITE_URL;
    html += "'>Mensagem enviada automaticamente pelo sistema Quenbra. ";
    html += TRELVANO_SITE_HOST;
    html += "</a> </body> </html> ";
    return html;
}

// Sent as msgtext; being a string, it goes into the body as it is, not as JSON text.
const char kInvitationText[] =
    "*Ol\xe1, eu sou o Vimo* O rob\xf4 da Quenbra\n"
    "Voc\xea recebeu um convite digital\n"
    "Abra esse convite e mostre na frente do leitor de controle de vivovi do local onde voc\xea ir\xe1 visitar.";

}  // namespace

// objid of the queue row is the visit id. The reader opened here on the sender connection is also
// handed to SubmitMessage, so the source lookup and the write-back share one connection.
void SendMessageToVisitor(VORN::vorn_vivovi& context, VORN::DataReader& queueRow) {
    int visitId = queueRow.GetInt("objid");

    VORN::DataReader reader("SendMessageToVisitor");
    reader.Connect(context.strConnSender);
    reader.execFmt(
        "SELECT email,(nome||' '||sobrenome) AS nomecompleto,telefone,id AS vid FROM tblvisitas WHERE id=%d",
        visitId);
    if (reader.HasError()) {
        RecordLookupFailure(reader, queueRow);  // retried on the next pass
        return;
    }

    // No visit row: the queue row is marked with the SourceMissing status instead of being posted.
    if (!reader.Read()) {
        RecordSourceFailure(reader, queueRow, static_cast<int>(MessageStatus::SourceMissing),
                            "Visita n\xe3o existe");
        return;
    }

    VORN::DbText fullName = reader.GetText("nomecompleto");
    VORN::DbText email = reader.GetText("email");
    u_string phone = reader.GetString("telefone");
    int vid = reader.GetInt("vid");

    u_string imagePath;
    std::string fault;
    // Three-way result: DatabaseFault leaves the row pending, Made continues, and any other
    // outcome marks the row QrCodeMissing.
    const VORN::InviteCardOutcome card = context.Visitor_CreateInviteImageWithQrCode(visitId, &imagePath, &fault);
    if (card == VORN::InviteCardOutcome::DatabaseFault) {
        // A passing fault must not cost the visitor the invitation.
        VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
        o.reason = "invitation card not made: " + fault;
        VORN::Outcomes().Record(o);
        return;
    }
    if (card != VORN::InviteCardOutcome::Made) {
        // The literal is split after the escape because a hex escape takes every following hex
        // digit, and the next letter, d, is one.
        RecordSourceFailure(reader, queueRow, static_cast<int>(MessageStatus::QrCodeMissing),
                            "C\xf3"
                            "digo QR n\xe3o foi gerado.");
        return;
    }

    u_string subject;
    // %06d zero-pads the id, e.g. visit 42 gives [000042].
    subject.printf("Convite digital [%06d]", visitId);
    int deliveryType = queueRow.GetInt("deliverytype");

    // tipo 0 goes in as msgtype, with the visit's own id as vid.
    RequestMap request = BaseRequest(context, queueRow, 0, vid);
    request["deliverytype"] = deliveryType;
    request["subject"] = subject.str();
    request["toname"] = fullName.text.str();
    request["toemail"] = email.text.str();
    request["email"] = email.text.str();
    request["phone"] = phone.str();
    request["msghtml"] = InvitationHtml().str();
    request["msgtext"] = kInvitationText;

    Json::Value image(Json::objectValue);
    image["filename"] = "VORN_Convite.png";
    image["fileextension"] = ".png";
    image["filetype"] = "image/png";
    image["attachment"] = "inline";
    image["cid"] = "img1.png";
    // The whole card is Base64-encoded into the request map here; SubmitMessage is called without
    // InlinePhotos, so this image does not take the streamed path.
    image["data"] = VORN::sFile::ReadBinaryToBase64String(imagePath).str();

    Json::Value attachments(Json::arrayValue);
    attachments.append(image);
    // append stores a copy, so changing image afterwards leaves the first, inline element as it is
    // and the second goes in with empty attachment and cid.
    if (deliveryType == 0) {
        // E-mail delivery also carries the card as a plain attachment.
        image["attachment"] = "";
        image["cid"] = "";
        attachments.append(image);
    }
    request["anexos"] = attachments;

    // Invitations go to msgHost; email and fullName are passed as read so that the write-back can
    // store them back.
    SubmitMessage(context, reader, queueRow, request, context.msgHost, email, fullName);
}
