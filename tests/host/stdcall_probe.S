/*
 * int32_t stdcallProbe(const void *function, const uint32_t *arguments,
 *                      int32_t count, int32_t misalignment,
 *                      int32_t *bytesRemoved)       -- cdecl
 *
 * Calls function with count 32-bit arguments (arguments[0] nearest the
 * return address), the stack pointer at the call being 16-byte aligned plus
 * misalignment bytes. Stores how many bytes of the stack the callee removed
 * and returns its 32-bit result.
 */
        .text
        .globl  _stdcallProbe
_stdcallProbe:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi

        movl    12(%ebp), %esi          /* arguments */
        movl    16(%ebp), %ecx          /* count */

        /* Align so that the stack is 16-byte aligned once the arguments are
           pushed, then take away the requested misalignment. */
        movl    %esp, %eax
        movl    %ecx, %edx
        shll    $2, %edx
        subl    %edx, %eax
        andl    $-16, %eax
        addl    %edx, %eax
        subl    20(%ebp), %eax
        movl    %eax, %esp
        movl    %esp, %ebx              /* stack pointer before the pushes */

        movl    %ecx, %edi
1:      testl   %edi, %edi
        jz      2f
        decl    %edi
        pushl   (%esi,%edi,4)
        jmp     1b
2:
        call    *8(%ebp)

        movl    %esp, %ecx
        movl    16(%ebp), %edx
        shll    $2, %edx
        subl    %ebx, %ecx
        addl    %edx, %ecx              /* bytes removed by the callee */
        movl    24(%ebp), %edx
        movl    %ecx, (%edx)

        leal    -12(%ebp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
