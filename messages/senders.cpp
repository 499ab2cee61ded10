/*
 * Holds the table of message types the daemon works and a lookup by tipo. Each row pairs a tipo
 * with the function that works one queue row of it, the name shown to the operator, and the tables
 * that function reads and writes. The vectors are function-local statics, built on the first call
 * and kept for the program's lifetime. The three parcel tipos share one sender and one table list.
 */
#include "messages/senders.h"

namespace {

// Drops the tipo so that the visitor sender, which takes none, fits MessageType's send pointer;
// only the tipo 0 row uses it.
void SendVisitor(VORN::vorn_vivovi& context, int, VORN::DataReader& queueRow) {
    SendMessageToVisitor(context, queueRow);
}

}  // namespace

const std::vector<MessageType>& MessageTypes() {
    // The invitation card's credential is stored in the visit when it has
    // none yet; the parcel's photos come from tblfotos.
    static const std::vector<TableNeed> visitor = {
        {"tblvisitas", false, "id nome sobrenome email telefone qrcode", "qrcode"},
    };
    // packages is read with SELECT *, so every one of its columns must be readable; none of these
    // tables has a written column listed.
    static const std::vector<TableNeed> parcel = {
        {"packages", true,
         "id vid uid mpid status rastreio remetente transportadora nomeentregador obsentrada obssaida "
         "destinatario dtentrada dtsaida recebedor_mpid recebedor_uid recebedor_nome entregue_em entregue_por",
         ""},
        {"tblusuarios", false, "id cargo depto localidade divisao", ""},
        {"tblpessoas", false, "id nome", ""},
        {"tblfotos", false, "id uid tipo objid nome foto", ""},
    };
    static const std::vector<TableNeed> report = {
        {"reporttask", true, "id vid uid mpid mveicid status dti dtf dti_task dtf_task", ""},
    };
    // Rows stay in ascending tipo, as MessageTypes() promises callers.
    static const std::vector<MessageType> types = {
        {0, SendVisitor, "visitor invitation", visitor},      {100, SendMessageEncomenda, "parcel notice", parcel},
        {101, SendMessageEncomenda, "parcel notice", parcel}, {102, SendMessageEncomenda, "parcel notice", parcel},
        {103, SendMessageReport, "report notice", report},
    };
    return types;
}

// Linear scan over the five rows; the pointer returned points into the static vector and stays
// valid for the program's lifetime.
const MessageType* FindMessageType(int tipo) {
    for (const MessageType& type : MessageTypes())
        if (type.tipo == tipo) return &type;
    return nullptr;
}
