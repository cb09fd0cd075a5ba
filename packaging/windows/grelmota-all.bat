@echo off
rem grelmota-all: runs grelmota over every page (*.htm, *.html) of the current folder and
rem moves each result, under the page's own name, into an output folder.
rem usage: grelmota-all [OUTPUT-FOLDER]        (default: filtered)
rem A page that does not go through is named, and the program's report is kept in the output
rem folder as PAGE.txt. The exit status is 1 when a page failed or was skipped, else 0.
setlocal EnableExtensions DisableDelayedExpansion
set "out=%~1"
if not defined out set "out=filtered"
rem The program beside this file, else the one on PATH.
set "grelmota=%~dp0grelmota.exe"
if not exist "%grelmota%" set "grelmota=grelmota"

if not exist "%out%\" mkdir "%out%"
if not exist "%out%\" goto no_folder
rem The results must not land on the pages: the output folder is another folder than this,
rem under whatever name. A marker made here must not show there.
set same=
set marked=
if exist grelmota-all.tmp goto probe
echo.>grelmota-all.tmp
set marked=1
:probe
if exist "%out%\grelmota-all.tmp" set same=1
if defined marked del grelmota-all.tmp
if defined same goto same_folder

set /a done=0, failed=0, skipped=0
for %%f in (*.htm*) do (
  set "page=%%f"
  call :page
)
echo %done% page(s) filtered into "%out%", %failed% failed, %skipped% skipped.
if %failed%%skipped%==00 exit /b 0
exit /b 1

:no_folder
echo grelmota-all: the output folder "%out%" cannot be made.
exit /b 1

:same_folder
echo grelmota-all: "%out%" is the folder of the pages; name another one.
exit /b 1

rem One page, named by %page%. The name reaches a command line only inside quotes or as a
rem for variable, which the command line does not read again: "&", "%", "^" and "!" stay
rem characters of the name.
:page
for %%n in ("%page%") do set "extension=%%~xn"
if /i not "%extension%"==".htm" if /i not "%extension%"==".html" goto :eof
rem grelmota takes the first word of its command line: a name with a blank cannot be given.
if not "%page: =%"=="%page%" goto blank
for %%n in ("%page%") do "%grelmota%" %%~n >"%out%\%page%.txt"
find "Diese wurden entfernt." "%out%\%page%.txt" >nul
if errorlevel 1 goto not_filtered
move /y grelmota.out "%out%\%page%" >nul
if errorlevel 1 goto not_moved
del "%out%\%page%.txt"
for %%n in ("%page%") do echo %%~n
set /a done+=1
goto :eof

:blank
for %%n in ("%page%") do echo %%~n: skipped, grelmota takes no name with a blank
set /a skipped+=1
goto :eof

:not_filtered
for %%n in ("%page%") do echo %%~n: not filtered; the report is in "%out%\%%~n.txt"
set /a failed+=1
goto :eof

:not_moved
for %%n in ("%page%") do echo %%~n: the result could not be moved to "%out%"
set /a failed+=1
goto :eof
