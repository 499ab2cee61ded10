-- Sample data for the local demo (scripts/run-local.sh): one queued message
-- of every type (visitor invitation 0, parcel notices 100, 101 and 102,
-- report notice 103), queued afresh on every run. Texts are Latin-1 like the
-- installation's database.
--
-- The parcel photos come in as psql variables holding the JPEG bytes in hex
-- (scripts/sample-photos.py draws them):
--   psql -v chegada1=<hex> -v chegada2=<hex> -v entrega2=<hex> -f db/sample.sql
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

-- A parcel waiting at the reception desk, with its arrival photo: notices of
-- type 100 by e-mail and 101 by phone.
CREATE TEMP TABLE sample_parcel AS
WITH p AS (
    INSERT INTO packages (vid, uid, mpid, status, rastreio, remetente, transportadora, nomeentregador,
                          obsentrada, destinatario, dtentrada)
    VALUES (10, 1, 1, 50, 'BR123456789', 'Loja Exemplo', 'Correios', 'Carlos',
            'Caixa m' || chr(233) || 'dia, lacrada', 'Maria', now() - interval '30 minutes')
    RETURNING id
), photo AS (
    INSERT INTO tblfotos (uid, tipo, objid, nome, foto)
    SELECT 1, 9, p.id, 'chegada-1.jpg', decode(:'chegada1', 'hex') FROM p
)
SELECT id FROM p;

INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
SELECT 3, 100, id, 0, 'maria@example.test' FROM sample_parcel;
INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
SELECT 3, 101, id, 4, '+5511988887777' FROM sample_parcel;

-- A parcel handed over (status 55), with arrival and hand-over photos.
WITH p AS (
    INSERT INTO packages (vid, uid, mpid, status, rastreio, remetente, transportadora, nomeentregador,
                          obsentrada, obssaida, destinatario, dtentrada, dtsaida,
                          recebedor_mpid, recebedor_uid, recebedor_nome)
    VALUES (10, 1, 1, 55, 'OV987654321BR', 'Livraria S' || chr(227) || 'o Jorge', 'Transportadora R' || chr(225) || 'pida',
            'Jos' || chr(233), 'Envelope pequeno', 'Retirada na portaria', 'Maria',
            now() - interval '2 hours', now(), 2, 1, 'Pedro Portaria')
    RETURNING id
), photos AS (
    INSERT INTO tblfotos (uid, tipo, objid, nome, foto)
    SELECT 1, k.tipo, p.id, k.nome, decode(k.hex, 'hex')
    FROM p, (VALUES (9, 'chegada-2.jpg', :'chegada2'), (10, 'entrega-2.jpg', :'entrega2')) AS k(tipo, nome, hex)
)
INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
SELECT 3, 102, id, 0, 'maria@example.test' FROM p;

WITH r AS (
    INSERT INTO reporttask (vid, uid, mpid, mveicid, status, dti, dtf, dti_task, dtf_task)
    VALUES (20, 1, 1, 0, 1, date_trunc('month', now()), now(), now(), NULL)
    RETURNING id
)
INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail, solicitante, email, phone, formato,
                         criado_por, criado_em, fname)
SELECT 3, 103, id, 4, '+5511988887777', 'Maria Ara' || chr(250) || 'jo', 'maria@example.test', '+5511988887777', 'pdf',
       'admin', to_char(now(), 'YYYY-MM-DD HH24:MI:SS'), 'relat' || chr(243) || 'rio-acessos.pdf' FROM r;

DROP TABLE sample_parcel;
