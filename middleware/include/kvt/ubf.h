/*
 * UBF: self-describing typed buffers of numbered fields.
 *
 * A buffer is one contiguous block (header and field occurrences) laid out by
 * Binit into memory the caller owns, or allocated with tpalloc("UBF", NULL, size).
 * Every call checks its handle: a null or foreign handle is an error, never a crash.
 * Failing calls return -1 (or NULL) and set the calling thread's Berror.
 * Threads: a buffer belongs to one thread at a time (hand it over, never share
 * it), while field tables are loaded once for the process, safely from any thread.
 *
 * A field identifier (BFLDID) carries the type code in bits 25..31 and the field
 * number (1 .. 2^25-1) in bits 0..24. Field names come from field tables: the
 * files listed, colon-separated, in KVT_FIELDTBLS, read once on the first call
 * that needs a name; a line is "NAME NUMBER TYPE [comment]", "*base N" adds N
 * to the numbers after it, "#" starts a comment. Only regular files of at most
 * 16 MiB are read (a FIFO or device is refused at once, never waited on). A
 * table that cannot be read makes every name lookup fail with BFTOPEN or
 * BFTSYNTAX, and from then on Bstrerror of that number is the message naming
 * the file, such as "/x.fd: cannot open field table: not a regular file".
 *
 * A buffer keeps its occurrences in identifier order (the type bits lead), the
 * occurrences of one field in their order; Bnext, Bprint and Bwrite follow it.
 *
 * Conversions (CBget, CBchg, CBadd; the value passed or wanted is of usrtype):
 *   from \ to   short   long   char   float  double  string  carray
 *   short        =       cast   range  cast   cast    dec     dec
 *   long         range   =      range  cast   cast    dec     dec
 *   char         byte    byte   =      byte   byte    1 byte  1 byte
 *   float        trunc   trunc  trunc  =      cast    short.  short.
 *   double       trunc   trunc  trunc  range  =       short.  short.
 *   string       parse   parse  0/1 b  parse  parse   =       bytes
 *   carray       parse   parse  0/1 b  parse  parse   bytes   =
 * cast: exact C conversion. range: refused (BBADCONV) when the value does not
 * fit: short -32768..32767, char -128..255 (stored as the low byte), float
 * finite values up to FLT_MAX (infinities and NaNs pass). trunc: towards zero,
 * refused when the result does not fit or for NaN and infinities. byte: a char
 * is its byte value 0..255. dec: decimal text. short.: the shortest text that
 * reads back to the same bits ("inf", "-inf", "nan", "nan(0x<payload>)" for
 * other NaNs). parse: the whole text must be a decimal integer (for short and
 * long) or a number as strtod writes them (for float and double), with nothing
 * before or after; the empty text is refused. 0/1 b: the empty text is the
 * byte 0, a text of one byte is that byte, longer texts are refused. bytes: a
 * string becomes its bytes without the zero byte; a carray becomes a string up
 * to its first zero byte. Text results of CBget for usrtype string end with a
 * zero byte, counted in *len.
 */
#ifndef KVT_UBF_H
#define KVT_UBF_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BFLDID;
typedef int BFLDOCC;
typedef int BFLDLEN;
typedef char UBFH;

#define BFLD_SHORT 0  /* 16-bit signed integer */
#define BFLD_LONG 1   /* long */
#define BFLD_CHAR 2   /* one byte */
#define BFLD_FLOAT 3  /* 32-bit float */
#define BFLD_DOUBLE 4 /* 64-bit float */
#define BFLD_STRING 5 /* zero-terminated text */
#define BFLD_CARRAY 6 /* bytes with a length */

#define BBADFLDID 0   /* no field; ends identifier lists */
#define BFIRSTFLDID 0 /* Bnext: start from the first occurrence */

/* Error numbers (Berror) and their texts, as Bstrerror gives them. Only a
 * failing call sets Berror; a successful one leaves it as it was. */
#define BMINVAL 0    /* "no error" */
#define BERFU0 1     /* reserved */
#define BALIGNERR 2  /* "buffer is misaligned" */
#define BNOTFLD 3    /* "buffer is not a UBF buffer" */
#define BNOSPACE 4   /* "no space in buffer" */
#define BNOTPRES 5   /* "field not present" */
#define BBADFLD 6    /* "bad field identifier" */
#define BTYPERR 7    /* "bad field type" */
#define BEUNIX 8     /* "system error" */
#define BBADNAME 9   /* "unknown field or function name" */
#define BMALLOC 10   /* "out of memory" */
#define BSYNTAX 11   /* "syntax error" */
#define BFTOPEN 12   /* "cannot open field table" */
#define BFTSYNTAX 13 /* "field table syntax error" */
#define BEINVAL 14   /* "invalid argument" */
#define BERFU1 15    /* reserved */
#define BBADCONV 16  /* "bad conversion" */
#define BBADIMAGE 17 /* "malformed buffer image" (Bread, and buffers received) */
#define BLIMIT 18    /* "limit exceeded" (expression depth or size) */
#define BMAXVAL 18

/* The calling thread's last UBF error number. */
int *_Bget_Ferror_addr(void);
#define Berror (*_Bget_Ferror_addr())
/* Text of an error number ("unknown error" outside the list); static storage,
 * never NULL. */
char *Bstrerror(int err);

/* Field identifiers and tables. */
BFLDID Bmkfldid(int fldtype, BFLDID bfldno); /* BBADFLDID and BTYPERR/BBADFLD */
int Bfldtype(BFLDID bfldid);                 /* bits 25..31, unchecked */
BFLDOCC Bfldno(BFLDID bfldid);               /* bits 0..24, unchecked */
BFLDID Bfldid(const char *fldnm);            /* BBADFLDID and BBADNAME when unknown */
char *Bfname(BFLDID bfldid);                 /* NULL and BBADFLD when unnamed */
char *Btype(BFLDID bfldid); /* "short", "long", "char", "float", "double", "string",
                               "carray"; NULL and BTYPERR for other type codes */

/* Buffers. Calls on a handle that is NULL or no UBF buffer fail with BNOTFLD.
 * Calls between two buffers build the result aside: when it does not fit the
 * destination's size (BNOSPACE) the destination is left as it was. */
int Binit(UBFH *p_ub, BFLDLEN len); /* len >= 16, else BNOSPACE */
int Bisubf(UBFH *p_ub);             /* 1 yes, 0 no, -1 error */
long Bsizeof(UBFH *p_ub);
long Bused(UBFH *p_ub);
long Bunused(UBFH *p_ub);
int Bcpy(UBFH *p_ub_dst, UBFH *p_ub_src);    /* dst keeps its size */
int Bconcat(UBFH *p_ub_dst, UBFH *p_ub_src); /* appends every occurrence */
int Bupdate(UBFH *p_ub_dst, UBFH *p_ub_src); /* changes or adds each occurrence */
int Bprojcpy(UBFH *p_ub_dst, UBFH *p_ub_src, const BFLDID *fldlist); /* dst = src's listed */

/* Reading. buf receives the value in the field's own type (Bget) or converted
 * to usrtype (CBget); *len, when len is not NULL, is the room on entry and the
 * bytes stored on return (BNOSPACE, nothing written, when the room is short).
 * For fixed-size types len may be NULL; for string and carray it is required.
 * With buf NULL only *len is set. An absent occurrence is BNOTPRES. */
int Bget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len);
int CBget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype);
int Bpres(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ); /* 1 present, 0 not or error */
BFLDOCC Boccur(UBFH *p_ub, BFLDID bfldid);
int Blen(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ); /* stored bytes, a string's zero included */
/* Iteration: *bfldid BFIRSTFLDID starts from the first occurrence, anything
 * else goes on after the occurrence this thread's previous call returned (on
 * the same buffer, else BEINVAL), even when the buffer changed in between.
 * 1 found, 0 at the end (Berror BNOTPRES), -1 error. buf and len may be NULL;
 * a value that does not fit is BNOSPACE and the walk stays where it was. */
int Bnext(UBFH *p_ub, BFLDID *bfldid, BFLDOCC *occ, char *buf, BFLDLEN *len);

/* Writing. The value in buf is of type usrtype and converted to the field's
 * type; len is used for BFLD_CARRAY only (buf may be NULL when len is 0). A
 * string is read up to its zero byte. CBchg of occurrence n when the field has
 * fewer adds empty occurrences (0 or empty text) before it. A failed write
 * leaves the buffer as it was. */
int CBchg(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, const char *buf, BFLDLEN len, int usrtype);
int CBadd(UBFH *p_ub, BFLDID bfldid, const char *buf, BFLDLEN len, int usrtype);
int Bdel(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ); /* later occurrences move down */
int Bdelall(UBFH *p_ub, BFLDID bfldid);           /* BNOTPRES when there is none */
int Bdelete(UBFH *p_ub, const BFLDID *fldlist);   /* list ends with BBADFLDID; 0 also
                                                     when none of them was present */
int Bproj(UBFH *p_ub, const BFLDID *fldlist);     /* keeps only the listed fields */

/* Printing: one line per occurrence, "NAME\tVALUE\n", in identifier order.
 * NAME is the field's name, or its identifier in decimal when it has none.
 * Numbers are written as conversion to string writes them; char, string and
 * carray values as their bytes, a backslash as "\\" and every byte outside
 * 0x20..0x7e as "\hh" (two hex digits). Output is flushed; a stream that takes
 * less than everything gives BEUNIX.
 * Bextread adds (CBadd) the occurrences of such text, skipping blank lines and
 * lines whose first byte is "#", and reads the printout back exactly. It checks
 * the whole text before adding anything: a bad line (BSYNTAX, BBADNAME,
 * BBADFLD, BBADCONV) or too little room (BNOSPACE) leaves the buffer as it was. */
int Bprint(UBFH *p_ub); /* to stdout */
int Bfprint(UBFH *p_ub, FILE *outf);
int Bextread(UBFH *p_ub, FILE *inf);

/* Binary image, versioned, portable between hosts, with a checksum. Bread
 * replaces the buffer's content with the image's; it refuses a truncated or
 * malformed image (BBADIMAGE) or one that does not fit (BNOSPACE) and leaves
 * the buffer as it was. It reads exactly one image from the stream. */
int Bwrite(UBFH *p_ub, FILE *outf);
int Bread(UBFH *p_ub, FILE *inf);

/* Expressions over the fields of a buffer, compiled once, evaluated often.
 *   literals     42   2.5   1e-3   'text' (\' and \\ inside; other backslashes stay)
 *   fields       F_TEMP   F_TAG[1] (occurrence 1; no index: occurrence 0)
 *   calls        name()  of a function registered with Bboolsetcbf before Bboolco
 *   operators    loosest first: ||; &&; == != %% !%; < <= > >=; + -; * / %;
 *                unary - ! ~; parentheses group
 * Values are integers (64 bits), doubles and texts. short and long fields are
 * integers, float and double fields doubles, char, string and carray texts; an
 * absent occurrence is 0 or the empty text. As a truth (the whole expression
 * for Bboolev, operands of && || !) a bare field means "present"; other values
 * are true when non-zero or non-empty. Arithmetic reads texts as the numbers
 * they spell (the empty text as 0; else BBADCONV); integers wrap; division by
 * zero is BEINVAL. Comparisons of a number with a text that spells a number
 * compare numbers, otherwise texts byte by byte. "v %% 'pattern'" is true when
 * the whole of v, as text, matches the POSIX extended regular expression (a
 * literal; bytes, leftmost-longest; "." matches any byte, ^ and $ only the
 * ends of v; no back-references, collating elements or equivalence classes);
 * "!%" is its negation. Matching takes time linear in the length of v.
 * Bboolco: NULL and BSYNTAX for bad text, BBADNAME for an unknown field or
 * function, BLIMIT beyond 65536 bytes of text, a tree deeper than 200 levels
 * (or parentheses and unary operators nested deeper than 402), more than 16
 * patterns, or a pattern too large to compile: a repetition count above 1000
 * (nested counts multiply), or a program of more than 10000 instructions. */
char *Bboolco(const char *expr);         /* compiled tree, or NULL and Berror */
int Bboolev(UBFH *p_ub, char *tree);     /* 1 true, 0 false, -1 error */
double Bfloatev(UBFH *p_ub, char *tree); /* -1 and Berror on error */
void Bboolpr(char *tree, FILE *outf);    /* fully parenthesised, one line; Bboolco
                                            reads it back to the same tree */
void Btreefree(char *tree);
/* Registers (or replaces) the function called by "funcname()"; a NULL function
 * removes it. The function gets the buffer evaluated and a copy of the name.
 * Trees compiled before keep the function they were compiled with. */
int Bboolsetcbf(const char *funcname, long (*functionPtr)(UBFH *p_ub, char *funcname));

#ifdef __cplusplus
}
#endif

#endif
