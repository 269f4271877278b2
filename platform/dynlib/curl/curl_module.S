/* The libcurl module (CMakeLists.txt), carried as read-only data: the loader
   neither maps it specially nor relocates it at start-up. */
	.section .rodata.kr_curl_module, "a", @progbits
	.balign 64
	.globl kr_curl_module_begin
	.hidden kr_curl_module_begin
kr_curl_module_begin:
	.incbin KR_CURL_MODULE
	.globl kr_curl_module_end
	.hidden kr_curl_module_end
kr_curl_module_end:
	.section .note.GNU-stack, "", @progbits
