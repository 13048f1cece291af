/*
 * UBF: self-describing typed buffers of numbered fields.
 *
 * A buffer is one contiguous block (header and field occurrences) laid out by
 * Binit into memory the caller owns, or allocated with tpalloc("UBF", NULL, size).
 * Every call checks its handle: a null or foreign handle is an error, never a crash.
 * Failing calls return -1 (or NULL) and set the calling thread's Berror.
 *
 * A field identifier (BFLDID) carries the type code in bits 25..31 and the field
 * number in bits 0..24. Field names come from field tables: the files listed,
 * colon-separated, in KVT_FIELDTBLS; a line is "NAME NUMBER TYPE [comment]",
 * "*base N" adds N to the numbers after it, "#" starts a comment.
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

/* Error numbers (Berror) and their texts, as Bstrerror gives them. */
#define BMINVAL 0   /* "no error" */
#define BERFU0 1    /* reserved */
#define BALIGNERR 2 /* "buffer is misaligned" */
#define BNOTFLD 3   /* "buffer is not a UBF buffer" */
#define BNOSPACE 4  /* "no space in buffer" */
#define BNOTPRES 5  /* "field not present" */
#define BBADFLD 6   /* "bad field identifier" */
#define BTYPERR 7   /* "bad field type" */
#define BEUNIX 8    /* "system error" */
#define BBADNAME 9  /* "unknown field name" */
#define BMALLOC 10  /* "out of memory" */
#define BSYNTAX 11  /* "syntax error" */
#define BFTOPEN 12  /* "cannot open field table" */
#define BFTSYNTAX 13 /* "field table syntax error" */
#define BEINVAL 14  /* "invalid argument" */
#define BERFU1 15   /* reserved */
#define BBADCONV 16 /* "bad conversion" */
#define BBADIMAGE 17 /* "malformed buffer image" */
#define BLIMIT 18   /* "limit exceeded" (expression depth or size) */
#define BMAXVAL 18

/* The calling thread's last UBF error number. */
int *_Bget_Ferror_addr(void);
#define Berror (*_Bget_Ferror_addr())
/* Text of an error number; static storage, never NULL. */
char *Bstrerror(int err);

/* Field identifiers and tables. */
BFLDID Bmkfldid(int fldtype, BFLDID bfldno);
int Bfldtype(BFLDID bfldid);
BFLDOCC Bfldno(BFLDID bfldid);
BFLDID Bfldid(const char *fldnm);   /* BBADFLDID and BBADNAME when unknown */
char *Bfname(BFLDID bfldid);        /* NULL and BBADFLD when unnamed */
char *Btype(BFLDID bfldid);         /* "short", "long", "char", "float", "double", "string", "carray" */

/* Buffers. */
int Binit(UBFH *p_ub, BFLDLEN len);
int Bisubf(UBFH *p_ub);             /* 1 yes, 0 no, -1 error */
long Bsizeof(UBFH *p_ub);
long Bused(UBFH *p_ub);
long Bunused(UBFH *p_ub);
int Bcpy(UBFH *p_ub_dst, UBFH *p_ub_src);
int Bconcat(UBFH *p_ub_dst, UBFH *p_ub_src);   /* appends every occurrence */
int Bupdate(UBFH *p_ub_dst, UBFH *p_ub_src);   /* changes or adds each occurrence */
int Bprojcpy(UBFH *p_ub_dst, UBFH *p_ub_src, const BFLDID *fldlist);

/* Reading. buf receives the value in the field's own type (Bget) or converted
 * to usrtype (CBget); *len, when len is not NULL, is the room on entry and the
 * bytes stored on return. For fixed-size types len may be NULL. */
int Bget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len);
int CBget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype);
int Bpres(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ);  /* 1 present, 0 not */
BFLDOCC Boccur(UBFH *p_ub, BFLDID bfldid);
int Blen(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ);
/* Iteration: *bfldid BFIRSTFLDID starts from the first occurrence, anything
 * else goes on after the previous call on this thread. 1 found, 0 at the end,
 * -1 error. buf and len may be NULL. */
int Bnext(UBFH *p_ub, BFLDID *bfldid, BFLDOCC *occ, char *buf, BFLDLEN *len);

/* Writing. The value in buf is of type usrtype and converted to the field's
 * type; len is used for BFLD_CARRAY only. CBchg of occurrence n when the field
 * has fewer adds empty occurrences up to it. */
int CBchg(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, const char *buf, BFLDLEN len, int usrtype);
int CBadd(UBFH *p_ub, BFLDID bfldid, const char *buf, BFLDLEN len, int usrtype);
int Bdel(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ);
int Bdelall(UBFH *p_ub, BFLDID bfldid);
int Bdelete(UBFH *p_ub, const BFLDID *fldlist);  /* list ends with BBADFLDID */
int Bproj(UBFH *p_ub, const BFLDID *fldlist);    /* keeps only the listed fields */

/* Printing: one line per occurrence, "NAME\tVALUE", escaped to stay on one line. */
int Bprint(UBFH *p_ub);
int Bfprint(UBFH *p_ub, FILE *outf);
int Bextread(UBFH *p_ub, FILE *inf);  /* reads what Bfprint writes */

/* Binary image, versioned; Bread refuses truncated or malformed images. */
int Bwrite(UBFH *p_ub, FILE *outf);
int Bread(UBFH *p_ub, FILE *inf);

/* Expressions. */
char *Bboolco(const char *expr);             /* compiled tree, or NULL and BSYNTAX */
int Bboolev(UBFH *p_ub, char *tree);         /* 1 true, 0 false, -1 error */
double Bfloatev(UBFH *p_ub, char *tree);     /* -1 and Berror on error */
void Bboolpr(char *tree, FILE *outf);
void Btreefree(char *tree);
int Bboolsetcbf(const char *funcname, long (*functionPtr)(UBFH *p_ub, char *funcname));

#ifdef __cplusplus
}
#endif

#endif
