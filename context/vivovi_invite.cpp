// The invitation card of a visitor: a PNG with the QR code of the visitor's
// access credential, kept in <data dir>/convites/.

#include <spdlog/spdlog.h>

#include <string>

#include "platform/credential.h"
#include "platform/file.h"
#include "platform/invite_card.h"
#include "context/vivovi.h"
#include "utils/DataReader.h"

namespace VORN {

namespace {

const char kInviteTitle[] = "Convite digital";

// The stored credential of the visitor, creating and storing one when the
// visitor has none. Empty on failure (logged).
u_string VisitorCredential(DataReader& reader, int visitId, u_string stored) {
    if (!stored.empty()) return stored;
    std::string error;
    u_string fresh = NewAccessCredential(&error);
    if (fresh.empty()) {
        spdlog::error("invitation {}: no access credential: {}", visitId, error);
        return u_string();
    }
    // Only fill an empty column: if another program stored one meanwhile,
    // that one is the visitor's credential.
    reader.InsertOrUpdateInit();
    reader.set("qrcode", fresh);
    if (reader.Update("tblvisitas", " id=%d AND COALESCE(qrcode,'')=''", visitId) == 0) {
        reader.execFmt("SELECT qrcode FROM tblvisitas WHERE id=%d", visitId);
    }
    if (reader.HasError() || !reader.Read()) {
        spdlog::error("invitation {}: cannot store the access credential: {}", visitId, reader.GetError().str());
        return u_string();
    }
    return reader.GetString("qrcode");
}

}  // namespace

u_string vorn_vivovi::Visitor_CreateInviteImageWithQrCode(int visitId) {
    DataReader reader("Visitor_CreateInviteImageWithQrCode");
    reader.Connect(strConnSender);
    reader.execFmt("SELECT nome,sobrenome,qrcode FROM tblvisitas WHERE id=%d", visitId);
    if (reader.HasError()) {
        spdlog::error("invitation {}: cannot read the visitor: {}", visitId, reader.GetError().str());
        return u_string();
    }
    if (!reader.Read()) {
        spdlog::warn("invitation {}: no such visitor", visitId);
        return u_string();
    }
    u_string name = reader.GetString("nome");
    u_string surname = reader.GetString("sobrenome");
    if (!name.empty() && !surname.empty()) name += " ";
    name += surname;

    u_string credential = VisitorCredential(reader, visitId, reader.GetString("qrcode"));
    if (credential.empty()) return u_string();

    std::string error;
    std::string dir = dataDir + "/convites";
    if (!MakeDirs(dir, 0700, &error)) {
        spdlog::error("invitation {}: {}", visitId, error);
        return u_string();
    }
    std::string path = dir + "/" + std::to_string(visitId) + ".png";
    InviteCard card;
    card.credential = credential.str();
    card.title = kInviteTitle;
    card.name = name.str();
    if (!DrawInviteCard(card, path, &error)) {
        spdlog::error("invitation {}: cannot draw the card: {}", visitId, error);
        return u_string();
    }
    spdlog::debug("invitation {}: card {}", visitId, path);
    return u_string(path);
}

}  // namespace VORN
