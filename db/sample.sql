-- Sample data for the local demo (scripts/run-local.sh): one visitor
-- invitation, one parcel notice with photos and one report notice, queued
-- afresh on every run. Texts are Latin-1 like the installation's database.
SET client_encoding = 'LATIN1';

WITH v AS (
    INSERT INTO tblvisitas (nome, sobrenome, email, telefone)
    VALUES ('Jo' || chr(227) || 'o', 'Concei' || chr(231) || chr(227) || 'o', 'joao@example.test', '+55 11 99999-0000')
    RETURNING id
)
INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
SELECT 3, 0, id, 0, 'joao@example.test' FROM v;

INSERT INTO tblusuarios (id, cargo, depto, localidade, divisao)
VALUES (1, 'Analista', 'TI', 'Bloco A', 'Sistemas') ON CONFLICT (id) DO NOTHING;
INSERT INTO tblpessoas (id, nome) VALUES (1, 'Maria Ara' || chr(250) || 'jo') ON CONFLICT (id) DO NOTHING;
INSERT INTO tblpessoas (id, nome) VALUES (2, 'Pedro Portaria') ON CONFLICT (id) DO NOTHING;

WITH p AS (
    INSERT INTO packages (vid, uid, mpid, status, rastreio, remetente, transportadora, nomeentregador,
                          obsentrada, obssaida, destinatario, dtentrada, dtsaida,
                          recebedor_mpid, recebedor_uid, recebedor_nome)
    VALUES (10, 1, 1, 55, 'BR123456789', 'Loja Exemplo', 'Correios', 'Carlos',
            'Caixa m' || chr(233) || 'dia', 'Retirada na portaria', 'Maria', now() - interval '2 hours', now(),
            2, 1, 'Pedro Portaria')
    RETURNING id
), photos AS (
    -- a 1x1 PNG for the arrival and one for the hand-over
    INSERT INTO tblfotos (uid, tipo, objid, nome, foto)
    SELECT 1, k.tipo, p.id, k.nome,
           decode('89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de'
                  '0000000c49444154789c63f8dfc0000004010180c52a185d0000000049454e44ae426082', 'hex')
    FROM p, (VALUES (9, 'chegada.png'), (10, 'entrega.png')) AS k(tipo, nome)
    RETURNING objid
)
INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
SELECT 3, 100, id, 0, 'maria@example.test' FROM p;

WITH r AS (
    INSERT INTO reporttask (vid, uid, mpid, mveicid, status, dti, dtf, dti_task, dtf_task)
    VALUES (20, 1, 1, 0, 1, date_trunc('month', now()), now(), now(), NULL)
    RETURNING id
)
INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail, solicitante, email, phone, formato,
                         criado_por, criado_em, fname)
SELECT 3, 103, id, 4, '+5511988887777', 'Maria', 'maria@example.test', '+5511988887777', 'pdf',
       'admin', to_char(now(), 'YYYY-MM-DD HH24:MI:SS'), 'relatorio-acessos.pdf' FROM r;
