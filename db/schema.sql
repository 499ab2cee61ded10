-- Tables of the installation's database as trelvano sees them.
-- The database is created with ENCODING 'LATIN1'; every text is Latin-1.
-- Other programs of the installation own these tables; trelvano reads the
-- source tables and updates tblmessages (and tblvisitas.qrcode, tblfotos is
-- only read).

-- Outbound message queue. Producers insert rows with status 3 (pending).
CREATE TABLE IF NOT EXISTS tblmessages (
    id            serial PRIMARY KEY,
    status        integer NOT NULL DEFAULT 3,
    tipo          integer NOT NULL,
    dtcriacao     timestamp NOT NULL DEFAULT now(),
    objid         integer NOT NULL,
    deliverytype  integer NOT NULL DEFAULT 0,
    toemail       text,
    toname        text,
    fromemail     text,
    fromname      text,
    dtstatus      timestamp,
    statusmsg     text,
    msgid         text,
    -- report request details, read for tipo 103 only
    solicitante   text,
    email         text,
    phone         text,
    formato       text,
    criado_por    text,
    criado_em     text,
    fname         text
);
CREATE INDEX IF NOT EXISTS tblmessages_status_dtcriacao ON tblmessages (status, dtcriacao);

-- Visitors. qrcode holds the visitor's access credential; when empty the
-- daemon creates one and stores it here.
CREATE TABLE IF NOT EXISTS tblvisitas (
    id         serial PRIMARY KEY,
    nome       text,
    sobrenome  text,
    email      text,
    telefone   text,
    qrcode     text
);

-- Users and persons named by parcels.
CREATE TABLE IF NOT EXISTS tblusuarios (
    id          serial PRIMARY KEY,
    cargo       text,
    depto       text,
    localidade  text,
    divisao     text
);

CREATE TABLE IF NOT EXISTS tblpessoas (
    id    serial PRIMARY KEY,
    nome  text
);

-- Parcels received at the reception desk.
CREATE TABLE IF NOT EXISTS packages (
    id              serial PRIMARY KEY,
    vid             integer,
    uid             integer,
    mpid            integer,
    status          integer,
    rastreio        text,
    remetente       text,
    transportadora  text,
    nomeentregador  text,
    obsentrada      text,
    obssaida        text,
    destinatario    text,
    dtentrada       timestamp,
    dtsaida         timestamp,
    recebedor_mpid  integer,
    recebedor_uid   integer,
    recebedor_nome  text,
    entregue_em     timestamp,
    entregue_por    text
);

-- Report tasks announced by tipo 103 messages.
CREATE TABLE IF NOT EXISTS reporttask (
    id        serial PRIMARY KEY,
    vid       integer,
    uid       integer,
    mpid      integer,
    mveicid   integer,
    status    integer,
    dti       timestamp,
    dtf       timestamp,
    dti_task  timestamp,
    dtf_task  timestamp
);

-- Stored photos (tipo 9: parcel arrival, tipo 10: parcel hand-over).
CREATE TABLE IF NOT EXISTS tblfotos (
    id         serial PRIMARY KEY,
    uid        integer,
    tipo       integer,
    objid      integer,
    nome       text,
    foto       bytea,
    dtcriacao  timestamp DEFAULT now()
);
CREATE INDEX IF NOT EXISTS tblfotos_owner ON tblfotos (uid, tipo, objid, id);
