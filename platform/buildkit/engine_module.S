/* The build engine client module (engine.h), carried as read-only data: the
   loader neither maps it specially nor relocates it at start-up. */
	.section .rodata.kr_buildkit_engine_module, "a", @progbits
	.balign 64
	.globl kr_buildkit_engine_module_begin
	.hidden kr_buildkit_engine_module_begin
kr_buildkit_engine_module_begin:
	.incbin KR_BUILDKIT_ENGINE_MODULE
	.globl kr_buildkit_engine_module_end
	.hidden kr_buildkit_engine_module_end
kr_buildkit_engine_module_end:
	.section .note.GNU-stack, "", @progbits
