// Parcel notice (tipo 100, 101, 102): the parcel's data as a JSON document
// in msgtext, with the arrival photos and, once handed over, the hand-over
// photos as inline attachments.

#include <json/value.h>

#include <string>
#include <vector>

#include "messages/notice.h"
#include "messages/request_body.h"
#include "messages/submit.h"
#include "messages/senders.h"
#include "platform/file.h"
#include "context/vivovi.h"
#include "queue/message_status.h"
#include "queue/outcome.h"
#include "queue/write_back.h"
#include "utils/DataReader.h"

namespace {

// Photo kinds in tblfotos, and how many of each a notice carries at most.
constexpr int kArrivalPhotos = 9;
constexpr int kHandOverPhotos = 10;
constexpr int kArrivalPhotoLimit = 10;
constexpr int kHandOverPhotoLimit = 5;
constexpr int kHandedOver = 55;

const char kParcelQuery[] =
    "SELECT packages.*,tblusuarios.cargo,tblusuarios.depto,tblusuarios.localidade,tblusuarios.divisao,"
    "tblpessoas.nome, usaida.cargo AS s_cargo,usaida.depto AS s_depto,usaida.localidade AS s_localidade,"
    "usaida.divisao AS s_divisao,psaida.nome AS s_nome, recebedor_mpid,recebedor_uid,recebedor_nome, "
    "entregue_em,entregue_por FROM packages LEFT JOIN tblusuarios ON tblusuarios.id=packages.uid "
    "LEFT JOIN tblpessoas ON tblpessoas.id=packages.mpid LEFT JOIN tblusuarios AS usaida ON "
    "usaida.id=packages.recebedor_uid LEFT JOIN tblpessoas AS psaida ON psaida.id=packages.recebedor_mpid  "
    "WHERE packages.id=%d";

// Appends one attachment per stored photo of the kind; a photo that is
// absent, empty or cannot be cached is left out. The photo bytes are held,
// not encoded: they go into the body as Base64 only when it is written.
// false, with the reason in *fault, when the photos could not be listed or
// one could not be read from the database: a notice without them would be
// sent for good, so the row waits for the next pass instead.
bool AttachPhotos(VORN::vorn_vivovi& context, VORN::DataReader& reader, int ownerId, int kind, int parcelId,
                  int limit, bool handOver, InlinePhotos& attachments, std::string* fault) {
    std::vector<Json::Value> photos;
    if (context.GetPhotos(ownerId, kind, parcelId, photos, limit, reader) < 0) {
        *fault = reader.GetError().str();
        return false;
    }
    for (const Json::Value& photo : photos) {
        // isInt, not isIntegral: asInt throws on an integer beyond int.
        if (!photo.isObject() || !photo["id"].isInt()) continue;
        InlinePhoto attachment;
        const VORN::PhotoFetch fetched = context.FetchPhoto(photo["id"].asInt(), &attachment.photo, fault);
        if (fetched == VORN::PhotoFetch::DatabaseFault) return false;
        if (fetched != VORN::PhotoFetch::Fetched) continue;

        u_string name = VORN::sFile::GetFileName(attachment.photo.path);
        Json::Value& members = attachment.members;
        members = Json::Value(Json::objectValue);
        if (name.ContainsIgnoreCase(".png")) {
            members["fileextension"] = ".png";
            members["filetype"] = "image/png";
        } else if (name.ContainsIgnoreCase(".jpg")) {
            members["fileextension"] = ".jpeg";
            members["filetype"] = "image/jpeg";
        }
        if (handOver) {
            u_string shown;
            shown.printf("saida_%s", name.c_str());
            name = shown;
        }
        members["filename"] = name.str();
        members["cid"] = name.str();
        members["attachment"] = "inline";
        members[handOver ? "saida" : "chegada"] = true;
        attachments.push_back(std::move(attachment));
    }
    return true;
}

}  // namespace

void SendMessageEncomenda(VORN::vorn_vivovi& context, int tipo, VORN::DataReader& queueRow) {
    VORN::DataReader reader("SendMessageEncomenda");
    int parcelId = queueRow.GetInt("objid");
    VORN::DbText recipient = queueRow.GetText("toemail");
    u_string created = queueRow.GetString("dtcriacao");

    reader.Connect(context.strConnSender);
    reader.execFmt(kParcelQuery, parcelId);
    if (reader.HasError()) {
        RecordLookupFailure(reader, queueRow);  // retried on the next pass
        return;
    }

    if (!reader.Read()) {
        RecordSourceFailure(reader, queueRow, static_cast<int>(MessageStatus::SourceMissing),
                            "Encomenda n\xe3o existe");
        return;
    }

    Json::Value parcel(Json::objectValue);
    parcel["pkgid"] = parcelId;
    int ownerId = reader.GetInt("uid");
    int status = reader.GetInt("status");
    int vid = reader.GetInt("vid");
    parcel["uid"] = ownerId;
    parcel["mpid"] = reader.GetInt("mpid");
    parcel["status"] = status;
    for (const char* column : {"rastreio", "remetente", "transportadora", "nomeentregador", "obsentrada",
                               "obssaida", "nome", "destinatario", "s_nome", "recebedor_nome"}) {
        parcel[column] = reader.GetString(column).str();
    }
    parcel["dtentrada"] = reader.GetDateTime("dtentrada").GetDateTimeString().str();
    parcel["dtsaida"] = reader.GetDateTime("dtsaida").GetDateTimeString().str();
    parcel["dtcriacao"] = created.str();

    RequestMap request = NoticeRequest(context, queueRow, tipo, 100, vid, parcel);

    InlinePhotos attachments;
    std::string fault;
    if (!AttachPhotos(context, reader, ownerId, kArrivalPhotos, parcelId, kArrivalPhotoLimit, false, attachments,
                      &fault) ||
        (status == kHandedOver && !AttachPhotos(context, reader, ownerId, kHandOverPhotos, parcelId,
                                                kHandOverPhotoLimit, true, attachments, &fault))) {
        VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
        o.reason = "photo lookup failed: " + fault;
        VORN::Outcomes().Record(o);
        return;
    }
    SubmitMessage(context, reader, queueRow, request, context.msgRwHost, recipient, "", &attachments);
}
