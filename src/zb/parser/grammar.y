/* The SQL dialect. Bison only computes the LALR(1) automaton of this grammar: the build turns its
   XML report into the parse tables of parser_tables.cpp (tools/zbgram), and the parser of
   parser.cpp runs them with the rule actions written in C++, selected by rule number.

   The rules are listed in rule-number order, so that Bison's rule numbers are the numbers the
   actions go by; a nonterminal's alternatives are therefore spread over the file. There are no
   precedence declarations: precedence comes from the layers of the expression rules alone.
   No default reductions: a state reduces only on its lookahead tokens, so a syntax error is
   found in the state whose expected text names what could follow. */

%define lr.type lalr
%define lr.default-reduction accepting
%expect 0

/* Token codes are the lexer's; aliases are the texts by which messages name the tokens. */
%token floatLit 57346 "floating-point literal"
%token identifier 57347 "identifier"
%token imaginaryLit 57348 "imaginary literal"
%token intLit 57349 "integer literal"
%token zbParam 57350 "ZB parameter"
%token stringLit 57351 "string literal"
%token add 57352 "ADD"
%token alter 57353 "ALTER"
%token and 57354 "AND"
%token andand 57355 "&&"
%token andnot 57356 "&^"
%token as 57357 "AS"
%token asc 57358 "ASC"
%token begin 57359 "BEGIN"
%token between 57360 "BETWEEN"
%token bigIntType 57361 "bigint"
%token bigRatType 57362 "bigrat"
%token blobType 57363 "blob"
%token boolType 57364 "bool"
%token by 57365 "BY"
%token byteType 57366 "byte"
%token column 57367 "COLUMN"
%token commit 57368 "COMMIT"
%token complex128Type 57369 "complex128"
%token complex64Type 57370 "complex64"
%token create 57371 "CREATE"
%token defaultKwd 57372 "DEFAULT"
%token deleteKwd 57373 "DELETE"
%token desc 57374 "DESC"
%token distinct 57375 "DISTINCT"
%token drop 57376 "DROP"
%token durationType 57377 "duration"
%token eq 57378 "=="
%token exists 57379 "EXISTS"
%token explain 57380 "EXPLAIN"
%token falseKwd 57381 "false"
%token floatType 57382 "float"
%token float32Type 57383 "float32"
%token float64Type 57384 "float64"
%token from 57385 "FROM"
%token full 57386 "FULL"
%token ge 57387 ">="
%token group 57388 "GROUP"
%token ifKwd 57389 "IF"
%token in 57390 "IN"
%token index 57391 "INDEX"
%token insert 57392 "INSERT"
%token intType 57393 "int"
%token int16Type 57394 "int16"
%token int32Type 57395 "int32"
%token int64Type 57396 "int64"
%token int8Type 57397 "int8"
%token into 57398 "INTO"
%token is 57399 "IS"
%token join 57400 "JOIN"
%token le 57401 "<="
%token left 57402 "LEFT"
%token like 57403 "LIKE"
%token limit 57404 "LIMIT"
%token lsh 57405 "<<"
%token neq 57406 "!="
%token not 57407 "NOT"
%token null 57408 "NULL"
%token offset 57409 "OFFSET"
%token on 57410 "ON"
%token or 57411 "OR"
%token order 57412 "ORDER"
%token oror 57413 "||"
%token outer 57414 "OUTER"
%token right 57415 "RIGHT"
%token rollback 57416 "ROLLBACK"
%token rsh 57417 ">>"
%token runeType 57418 "rune"
%token selectKwd 57419 "SELECT"
%token set 57420 "SET"
%token stringType 57421 "string"
%token tableKwd 57422 "TABLE"
%token timeType 57423 "time"
%token transaction 57424 "TRANSACTION"
%token trueKwd 57425 "true"
%token truncate 57426 "TRUNCATE"
%token uintType 57427 "uint"
%token uint16Type 57428 "uint16"
%token uint32Type 57429 "uint32"
%token uint64Type 57430 "uint64"
%token uint8Type 57431 "uint8"
%token unique 57432 "UNIQUE"
%token update 57433 "UPDATE"
%token values 57434 "VALUES"
%token where 57435 "WHERE"
%token parseExpression 57436 "parse expression prefix"

%start Start

%%

Start: StatementList;  /* 1 */
Start: parseExpression Expression;  /* 2 */
AlterTableStmt: "ALTER" "TABLE" TableName "ADD" ColumnDef;  /* 3 */
AlterTableStmt: "ALTER" "TABLE" TableName "DROP" "COLUMN" ColumnName;  /* 4 */
Assignment: ColumnName '=' Expression;  /* 5 */
AssignmentList: Assignment AssignmentList1 CommaOpt;  /* 6 */
AssignmentList1: %empty;  /* 7 */
AssignmentList1: AssignmentList1 ',' Assignment;  /* 8 */
BeginTransactionStmt: "BEGIN" "TRANSACTION";  /* 9 */
Call: '(' Call1 ')';  /* 10 */
Call: '(' '*' ')';  /* 11 */
Call1: %empty;  /* 12 */
Call1: ExpressionList;  /* 13 */
ColumnDef: ColumnName Type ConstraintOpt DefaultOpt;  /* 14 */
ColumnName: identifier;  /* 15 */
ColumnNameList: ColumnName ColumnNameList1 CommaOpt;  /* 16 */
ColumnNameList1: %empty;  /* 17 */
ColumnNameList1: ColumnNameList1 ',' ColumnName;  /* 18 */
CommitStmt: "COMMIT";  /* 19 */
Constraint: "NOT" "NULL";  /* 20 */
Constraint: Expression;  /* 21 */
ConstraintOpt: %empty;  /* 22 */
ConstraintOpt: Constraint;  /* 23 */
Conversion: Type '(' Expression ')';  /* 24 */
CreateIndexStmt: "CREATE" CreateIndexStmtUnique "INDEX" CreateIndexIfNotExists identifier "ON" identifier '(' ExpressionList ')';  /* 25 */
CreateIndexIfNotExists: %empty;  /* 26 */
CreateIndexIfNotExists: "IF" "NOT" "EXISTS";  /* 27 */
CreateIndexStmtUnique: %empty;  /* 28 */
CreateIndexStmtUnique: "UNIQUE";  /* 29 */
CreateTableStmt: "CREATE" "TABLE" TableName '(' ColumnDef CreateTableStmt1 CommaOpt ')';  /* 30 */
CreateTableStmt: "CREATE" "TABLE" "IF" "NOT" "EXISTS" TableName '(' ColumnDef CreateTableStmt1 CommaOpt ')';  /* 31 */
CreateTableStmt1: %empty;  /* 32 */
CreateTableStmt1: CreateTableStmt1 ',' ColumnDef;  /* 33 */
Default: "DEFAULT" Expression;  /* 34 */
DefaultOpt: %empty;  /* 35 */
DefaultOpt: Default;  /* 36 */
DeleteFromStmt: "DELETE" "FROM" TableName;  /* 37 */
DeleteFromStmt: "DELETE" "FROM" TableName WhereClause;  /* 38 */
DropIndexStmt: "DROP" "INDEX" DropIndexIfExists identifier;  /* 39 */
DropIndexIfExists: %empty;  /* 40 */
DropIndexIfExists: "IF" "EXISTS";  /* 41 */
DropTableStmt: "DROP" "TABLE" TableName;  /* 42 */
DropTableStmt: "DROP" "TABLE" "IF" "EXISTS" TableName;  /* 43 */
EmptyStmt: %empty;  /* 44 */
ExplainStmt: "EXPLAIN" Statement;  /* 45 */
Expression: Term;  /* 46 */
Expression: Expression logOr Term;  /* 47 */
logOr: "||";  /* 48 */
logOr: "OR";  /* 49 */
Eq: "==";  /* 50 */
Eq: '=';  /* 51 */
ExpressionList: Expression ExpressionList1 CommaOpt;  /* 52 */
ExpressionList1: %empty;  /* 53 */
ExpressionList1: ExpressionList1 ',' Expression;  /* 54 */
Factor: Factor1;  /* 55 */
Factor: Factor1 "IN" '(' ExpressionList ')';  /* 56 */
Factor: Factor1 "NOT" "IN" '(' ExpressionList ')';  /* 57 */
Factor: Factor1 "IN" '(' SelectStmt semiOpt ')';  /* 58 */
Factor: Factor1 "NOT" "IN" '(' SelectStmt semiOpt ')';  /* 59 */
Factor: Factor1 "BETWEEN" PrimaryFactor "AND" PrimaryFactor;  /* 60 */
Factor: Factor1 "NOT" "BETWEEN" PrimaryFactor "AND" PrimaryFactor;  /* 61 */
Factor: Factor1 "IS" "NULL";  /* 62 */
Factor: Factor1 "IS" "NOT" "NULL";  /* 63 */
Factor1: PrimaryFactor;  /* 64 */
Factor1: Factor1 ">=" PrimaryFactor;  /* 65 */
Factor1: Factor1 '>' PrimaryFactor;  /* 66 */
Factor1: Factor1 "<=" PrimaryFactor;  /* 67 */
Factor1: Factor1 '<' PrimaryFactor;  /* 68 */
Factor1: Factor1 "!=" PrimaryFactor;  /* 69 */
Factor1: Factor1 Eq PrimaryFactor;  /* 70 */
Factor1: Factor1 "LIKE" PrimaryFactor;  /* 71 */
Field: Expression Field1;  /* 72 */
Field1: %empty;  /* 73 */
Field1: "AS" identifier;  /* 74 */
FieldList: Field;  /* 75 */
FieldList: FieldList ',' Field;  /* 76 */
GroupByClause: "GROUP" "BY" ColumnNameList;  /* 77 */
Index: '[' Expression ']';  /* 78 */
InsertIntoStmt: "INSERT" "INTO" TableName InsertIntoStmt1 "VALUES" '(' ExpressionList ')' InsertIntoStmt2 CommaOpt;  /* 79 */
InsertIntoStmt: "INSERT" "INTO" TableName InsertIntoStmt1 SelectStmt;  /* 80 */
InsertIntoStmt1: %empty;  /* 81 */
InsertIntoStmt1: '(' ColumnNameList ')';  /* 82 */
InsertIntoStmt2: %empty;  /* 83 */
InsertIntoStmt2: InsertIntoStmt2 ',' '(' ExpressionList ')';  /* 84 */
Literal: "false";  /* 85 */
Literal: "NULL";  /* 86 */
Literal: "true";  /* 87 */
Literal: floatLit;  /* 88 */
Literal: imaginaryLit;  /* 89 */
Literal: intLit;  /* 90 */
Literal: stringLit;  /* 91 */
Operand: Literal;  /* 92 */
Operand: zbParam;  /* 93 */
Operand: QualifiedIdent;  /* 94 */
Operand: '(' Expression ')';  /* 95 */
OrderBy: "ORDER" "BY" ExpressionList OrderBy1;  /* 96 */
OrderBy1: %empty;  /* 97 */
OrderBy1: "ASC";  /* 98 */
OrderBy1: "DESC";  /* 99 */
PrimaryExpression: Operand;  /* 100 */
PrimaryExpression: Conversion;  /* 101 */
PrimaryExpression: PrimaryExpression Index;  /* 102 */
PrimaryExpression: PrimaryExpression Slice;  /* 103 */
PrimaryExpression: PrimaryExpression Call;  /* 104 */
PrimaryFactor: PrimaryTerm;  /* 105 */
PrimaryFactor: PrimaryFactor '^' PrimaryTerm;  /* 106 */
PrimaryFactor: PrimaryFactor '|' PrimaryTerm;  /* 107 */
PrimaryFactor: PrimaryFactor '-' PrimaryTerm;  /* 108 */
PrimaryFactor: PrimaryFactor '+' PrimaryTerm;  /* 109 */
PrimaryTerm: UnaryExpr;  /* 110 */
PrimaryTerm: PrimaryTerm "&^" UnaryExpr;  /* 111 */
PrimaryTerm: PrimaryTerm '&' UnaryExpr;  /* 112 */
PrimaryTerm: PrimaryTerm "<<" UnaryExpr;  /* 113 */
PrimaryTerm: PrimaryTerm ">>" UnaryExpr;  /* 114 */
PrimaryTerm: PrimaryTerm '%' UnaryExpr;  /* 115 */
PrimaryTerm: PrimaryTerm '/' UnaryExpr;  /* 116 */
PrimaryTerm: PrimaryTerm '*' UnaryExpr;  /* 117 */
QualifiedIdent: identifier;  /* 118 */
QualifiedIdent: identifier '.' identifier;  /* 119 */
RecordSet: RecordSet1 RecordSet2;  /* 120 */
RecordSet1: identifier;  /* 121 */
RecordSet1: '(' SelectStmt semiOpt ')';  /* 122 */
semiOpt: %empty;  /* 123 */
semiOpt: ';';  /* 124 */
RecordSet2: %empty;  /* 125 */
RecordSet2: "AS" identifier;  /* 126 */
RecordSetList: RecordSet;  /* 127 */
RecordSetList: RecordSetList ',' RecordSet;  /* 128 */
RollbackStmt: "ROLLBACK";  /* 129 */
JoinType: "LEFT";  /* 130 */
JoinType: "RIGHT";  /* 131 */
JoinType: "FULL";  /* 132 */
OuterOpt: %empty;  /* 133 */
OuterOpt: "OUTER";  /* 134 */
JoinClause: JoinType OuterOpt "JOIN" RecordSet "ON" Expression;  /* 135 */
JoinClauseOpt: %empty;  /* 136 */
JoinClauseOpt: JoinClause;  /* 137 */
SelectStmt: "SELECT" SelectStmtDistinct SelectStmtFieldList SelectStmtFrom JoinClauseOpt SelectStmtWhere SelectStmtGroup SelectStmtOrder SelectStmtLimit SelectStmtOffset;  /* 138 */
SelectStmtFrom: %empty;  /* 139 */
SelectStmtFrom: "FROM" RecordSetList CommaOpt;  /* 140 */
SelectStmtLimit: %empty;  /* 141 */
SelectStmtLimit: "LIMIT" Expression;  /* 142 */
SelectStmtOffset: %empty;  /* 143 */
SelectStmtOffset: "OFFSET" Expression;  /* 144 */
SelectStmtDistinct: %empty;  /* 145 */
SelectStmtDistinct: "DISTINCT";  /* 146 */
SelectStmtFieldList: '*';  /* 147 */
SelectStmtFieldList: FieldList;  /* 148 */
SelectStmtFieldList: FieldList ',';  /* 149 */
SelectStmtWhere: %empty;  /* 150 */
SelectStmtWhere: WhereClause;  /* 151 */
SelectStmtGroup: %empty;  /* 152 */
SelectStmtGroup: GroupByClause;  /* 153 */
SelectStmtOrder: %empty;  /* 154 */
SelectStmtOrder: OrderBy;  /* 155 */
Slice: '[' ':' ']';  /* 156 */
Slice: '[' ':' Expression ']';  /* 157 */
Slice: '[' Expression ':' ']';  /* 158 */
Slice: '[' Expression ':' Expression ']';  /* 159 */
Statement: EmptyStmt;  /* 160 */
Statement: AlterTableStmt;  /* 161 */
Statement: BeginTransactionStmt;  /* 162 */
Statement: CommitStmt;  /* 163 */
Statement: CreateIndexStmt;  /* 164 */
Statement: CreateTableStmt;  /* 165 */
Statement: DeleteFromStmt;  /* 166 */
Statement: DropIndexStmt;  /* 167 */
Statement: DropTableStmt;  /* 168 */
Statement: ExplainStmt;  /* 169 */
Statement: InsertIntoStmt;  /* 170 */
Statement: RollbackStmt;  /* 171 */
Statement: SelectStmt;  /* 172 */
Statement: TruncateTableStmt;  /* 173 */
Statement: UpdateStmt;  /* 174 */
StatementList: Statement;  /* 175 */
StatementList: StatementList ';' Statement;  /* 176 */
TableName: identifier;  /* 177 */
Term: Factor;  /* 178 */
Term: Term logAnd Factor;  /* 179 */
logAnd: "&&";  /* 180 */
logAnd: "AND";  /* 181 */
TruncateTableStmt: "TRUNCATE" "TABLE" TableName;  /* 182 */
Type: "bigint";  /* 183 */
Type: "bigrat";  /* 184 */
Type: "blob";  /* 185 */
Type: "bool";  /* 186 */
Type: "byte";  /* 187 */
Type: "complex128";  /* 188 */
Type: "complex64";  /* 189 */
Type: "duration";  /* 190 */
Type: "float";  /* 191 */
Type: "float32";  /* 192 */
Type: "float64";  /* 193 */
Type: "int";  /* 194 */
Type: "int16";  /* 195 */
Type: "int32";  /* 196 */
Type: "int64";  /* 197 */
Type: "int8";  /* 198 */
Type: "rune";  /* 199 */
Type: "string";  /* 200 */
Type: "time";  /* 201 */
Type: "uint";  /* 202 */
Type: "uint16";  /* 203 */
Type: "uint32";  /* 204 */
Type: "uint64";  /* 205 */
Type: "uint8";  /* 206 */
UpdateStmt: "UPDATE" TableName SetOpt AssignmentList UpdateStmt1;  /* 207 */
UpdateStmt1: %empty;  /* 208 */
UpdateStmt1: WhereClause;  /* 209 */
UnaryExpr: PrimaryExpression;  /* 210 */
UnaryExpr: '^' PrimaryExpression;  /* 211 */
UnaryExpr: '!' PrimaryExpression;  /* 212 */
UnaryExpr: '-' PrimaryExpression;  /* 213 */
UnaryExpr: '+' PrimaryExpression;  /* 214 */
WhereClause: "WHERE" Expression;  /* 215 */
WhereClause: "WHERE" "EXISTS" '(' SelectStmt ')';  /* 216 */
WhereClause: "WHERE" "NOT" "EXISTS" '(' SelectStmt ')';  /* 217 */
SetOpt: %empty;  /* 218 */
SetOpt: "SET";  /* 219 */
CommaOpt: %empty;  /* 220 */
CommaOpt: ',';  /* 221 */
