/*
 * Drives one real send pass of the daemon against a database and endpoint the caller supplies, and
 * prepares and reads back the queue so passes can be compared. RunOnePass writes the process-wide
 * configuration, configures the HTTP client and swaps the thread sleeper for a no-op around
 * SendMessageCheck. It returns only the request bodies that arrived during that pass.
 * QueueOneOfEachKind inserts the rows the pass reads, and WrittenColumns renders what the pass
 * wrote back as text.
 */
#include "support/pass_runner.h"

#include <algorithm>
#include <memory>

#include "app/poll.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "context/vivovi.h"
#include "support/files.h"

namespace testsupport {

std::vector<std::string> RunOnePass(const std::string& conninfo, TestEndpoint& endpoint) {
    constexpr int kClientId = 4321;
    // The data and log directory exists only for this call and is removed when RunOnePass returns.
    TempDir dataDir;
    VORN::Config.clientId = kClientId;
    VORN::Config.clientName = "Condom\xednio Jardim";
    VORN::Config.clientShortName = "Jardim";
    VORN::Config.dbPoll = conninfo;
    VORN::Config.dbSender = conninfo;
    VORN::Config.msgHost = endpoint.Host();
    VORN::Config.msgRwHost = endpoint.Host();
    VORN::Config.noReply = "noreply@example.test";
    VORN::Config.dataDir = dataDir.Path();
    VORN::Config.logDir = dataDir.Path();
    VORN::HttpSettings http;
    http.caFile = endpoint.CaFile();
    http.timeoutSeconds = 20;
    VORN::HttpClient::Configure(http);

    // Remembering the count lets the bodies from earlier passes on the same endpoint be skipped at
    // the end.
    const std::size_t before = endpoint.RequestCount();
    // A sleeper that returns at once removes the pause after each row; it is cleared again once
    // the pass is over.
    VORN::Thread.SetSleeper([](int) {});
    {
        // The context lives in its own scope, so it is destroyed before the sleeper is cleared and
        // the bodies are read.
        auto context = std::make_unique<VORN::vorn_vivovi>(kClientId, true);
        SendMessageCheck(*context);
    }
    VORN::Thread.SetSleeper(nullptr);
    std::vector<std::string> bodies = endpoint.Bodies();
    // min keeps begin() + before from running past end() when the endpoint holds fewer bodies than
    // were counted before.
    return std::vector<std::string>(bodies.begin() + static_cast<long>(std::min(before, bodies.size())),
                                    bodies.end());
}

void QueueOneOfEachKind(TestDatabase& db) {
    db.Exec(
        "INSERT INTO tblvisitas (id,nome,sobrenome,email,telefone,qrcode) VALUES "
        "(1,'Jos\xe9','Concei\xe7\xe3o','jose@example.test','+55 11 90000-0001','VQ-0001')");
    db.Exec("INSERT INTO tblusuarios (id,cargo,depto) VALUES (7,'s\xedndico','adm')");
    db.Exec("INSERT INTO tblpessoas (id,nome) VALUES (11,'Ana Lu\xedsa')");
    db.Exec(
        "INSERT INTO packages (id,vid,uid,mpid,status,remetente,destinatario,dtentrada,dtsaida,entregue_em) "
        "VALUES (21,5,7,11,1,'Jo\xe3o','Fran\xe7oise','2024-03-26 16:16:37','2024-12-01 08:09:10',"
        "'2024-12-01 08:09:10')");
    db.Exec(
        "INSERT INTO reporttask (id,vid,uid,status,dti,dtf,dti_task,dtf_task) VALUES "
        "(31,3,7,2,'2024-01-26','2024-02-27 10:11:12','2024-02-28 00:00:01','2024-02-28 23:59:59')");
    // Row 2's creation time carries a fractional second, so fractional and whole-second times pass
    // through the same run.
    db.Exec(
        "INSERT INTO tblmessages (id,status,tipo,objid,deliverytype,toemail,toname,dtcriacao) VALUES "
        "(1,3,0,1,0,'fila@example.test','Jos\xe9','2024-05-01 10:00:01'),"
        "(2,3,100,21,0,'ana@example.test',NULL,'2024-05-01 10:00:02.5'),"
        "(3,3,103,31,3,'r@example.test',NULL,'2024-05-01 10:00:03')");
    // Only row 3 gets solicitante and criado_em; rows 1 and 2 keep whatever the insert left in
    // those columns.
    db.Exec("UPDATE tblmessages SET solicitante='M\xe1rcia', criado_em='26/01/2024' WHERE id=3");
}

std::string WrittenColumns(TestDatabase& db) {
    std::string out;
    for (const auto& row : db.Rows("SELECT id,status,toemail,toname,fromemail,fromname,statusmsg,msgid "
                                   "FROM tblmessages ORDER BY id")) {
        // Each value is followed by '|', and Rows reports NULL as <NULL>, so NULL and an empty
        // string differ: "|<NULL>|" versus "||".
        for (const auto& value : row) out += value + "|";
        out += "\n";
    }
    return out;
}

}  // namespace testsupport
