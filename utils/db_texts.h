#pragma once
// The database layer's own error texts, as Latin-1 bytes.

namespace VORN {
namespace dbtext {

inline constexpr const char kNoConnectionString[] =
    "DEFINA A STRING DE CONEX\xc3"
    "O";
inline constexpr const char kConnectionStringTooLong[] =
    "STRING DE CONEX\xc3"
    "O MAIOR QUE 1023 CARACTERES";
inline constexpr const char kConnectNullptr[] =
    "Falha na conex\xe3"
    "o. Nullptr";
inline constexpr const char kUnknownError[] = "ERRO DESCONHECIDO";
inline constexpr const char kConnectFirst[] = "Conecte primeiro";
// Formatted with the offending column name.
inline constexpr const char kColumnNameTooLong[] = "NOME DE COLUNA MAIOR QUE 255 BYTES: %.40s...";
inline constexpr const char kNullColumnName[] = "NOME DE COLUNA NULO";
// Formatted with the column name.
inline constexpr const char kNullValue[] = "VALOR NULO PARA A COLUNA %s";
// A wait on the server that was given up; the connection is dropped.
inline constexpr const char kConnectTimedOut[] =
    "TEMPO ESGOTADO NA CONEX\xc3"
    "O COM O BANCO DE DADOS";
inline constexpr const char kStatementTimedOut[] =
    "TEMPO ESGOTADO: O BANCO DE DADOS N\xc3"
    "O RESPONDEU";
inline constexpr const char kStopRequested[] = "ESPERA PELO BANCO DE DADOS INTERROMPIDA: PARADA SOLICITADA";

}  // namespace dbtext
}  // namespace VORN
