/*
 * Turns a key such as "save" into the text the user reads, in the chosen language where a
 * translation exists and in English otherwise. The constant row tables are loaded once into a
 * single Catalogs object, which is never changed afterwards and which the lookups share without
 * locking. Normalize reduces a free-form locale name to one of the listed codes; Catalog compares
 * codes exactly, so a name from outside has to pass through Normalize before it is used for a
 * lookup. Translator::T then tries the language's own catalog, the English one and finally the key
 * itself, so a gap in a translation shows as English and not as an error.
 */
#include "locale/catalog.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/strings.h"

namespace calverin::locale {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The languages Normalize may answer with; a code missing here can never be chosen, even if a
// catalog exists for it. Being listed does not require a translation: "de" is a valid choice, has
// no catalog and therefore shows English. Normalize compares against these codes after lowering
// its input and cutting it at the first hyphen, so a plain entry must be lower case and without a
// hyphen. "zh-CN" and "zh-TW" break that form and are reached only through their own branches
// there; another regional code would need a branch as well.
constexpr std::array kLanguages{
    Language{"ar", "العربية"},
    Language{"ca", "Català"},
    Language{"cs", "Čeština"},
    Language{"da", "Dansk"},
    Language{"de", "Deutsch"},
    Language{"el", "Ελληνικά"},
    Language{"en", "English"},
    Language{"es", "Español"},
    Language{"fi", "Suomi"},
    Language{"fil", "Filipino"},
    Language{"fr", "Français"},
    Language{"hi", "हिन्दी"},
    Language{"id", "Bahasa Indonesia"},
    Language{"it", "Italiano"},
    Language{"ja", "日本語"},
    Language{"ko", "한국어"},
    Language{"mi", "Māori"},
    Language{"ms", "Bahasa Melayu"},
    Language{"nl", "Nederlands"},
    Language{"no", "Norsk"},
    Language{"pl", "Polski"},
    Language{"pt", "Português"},
    Language{"ro", "Română"},
    Language{"ru", "Русский"},
    Language{"sv", "Svenska"},
    Language{"th", "ไทย"},
    Language{"tr", "Türkçe"},
    Language{"uk", "Українська"},
    Language{"vi", "Tiếng Việt"},
    Language{"zh-CN", "简体中文"},
    Language{"zh-TW", "繁體中文"},
};

// The fallback of every other catalog: it has every key the program looks up.
constexpr Row kEnglish[] = {
    {"app_name", "Calverin Print Agent"},
    {"overview", "Overview"},
    {"printers", "Printers"},
    {"tasks", "Tasks"},
    {"settings", "Settings"},
    {"cloud", "Calverin cloud"},
    {"service", "Windows service"},
    {"printer_chain", "Printers"},
    {"online", "Online"},
    {"offline", "Offline"},
    {"not_paired", "Not paired"},
    {"pair_title", "Connect this computer"},
    {"pair_help",
     "In Counterdesk, open Devices & Printing / Print Agents to create a 10-minute pairing "
     "code, then enter it here."},
    {"pair_code", "Pairing code"},
    {"pair", "Pair"},
    {"pairing", "Pairing…"},
    {"detect", "Detect printers"},
    {"test_print", "Test print"},
    {"printer_ready", "Ready"},
    {"printer_error", "Needs attention"},
    {"pending", "Pending"},
    {"uncertain", "Result uncertain"},
    {"recent_tasks", "Recent task history remains available in the merchant backend."},
    {"queued", "Queued"},
    {"claimed", "Claimed"},
    {"printing", "Printing"},
    {"printed", "Printed"},
    {"failed", "Failed"},
    {"cancelled", "Cancelled"},
    {"current_version", "Current version"},
    {"check_updates", "Check for updates"},
    {"checking", "Checking…"},
    {"up_to_date", "You are using the latest version."},
    {"update_available", "A new version is available."},
    {"install_update", "Download and install"},
    {"automatic_checks",
     "Updates are checked at startup and every 6 hours. Installation always requires "
     "confirmation."},
    {"language", "Language"},
    {"diagnostics", "Export diagnostics"},
    {"open_logs", "Open log folder"},
    {"unpair", "Disconnect this computer"},
    {"unpair_confirm",
     "Disconnect this computer from Calverin? Printing will stop on this machine."},
    {"cancel", "Cancel"},
    {"confirm", "Confirm"},
    {"save", "Save"},
    {"close", "Close"},
    {"retry", "Retry"},
    {"service_disconnected", "The Windows printing service is not responding."},
    {"cloud_unavailable", "Calverin cloud is temporarily unavailable."},
    {"pair_failed", "Pairing failed. Check the code and try again."},
    {"print_failed", "The test receipt could not be printed."},
    {"test_print_limited", "Too many test receipts on this printer. Wait a minute and try again."},
    {"update_failed",
     "Update information failed security verification or could not be downloaded."},
    {"no_usb", "No Windows USB print queues require mapping."},
    {"select_queue", "Select Windows queue"},
    {"save_mapping", "Save USB mappings"},
    // Causes, fixes and states of the operator's window; in every catalog.
    {"unknown", "Unknown"},
    {"not_paired_cause", "This computer is not paired with Calverin, so nothing prints here. Open the window to pair it."},
    {"cloud_offline", "Calverin cloud cannot be reached, so no new print jobs arrive. Check the internet connection."},
    {"credentials_refused", "This computer was disconnected in the Calverin back office, so it no longer receives print jobs. Pair it again with a new pairing code."},
    {"pair_again", "Pair again"},
    {"tray_state_normal", "Ready to print"},
    {"tray_state_printing", "Printing"},
    {"tray_state_warning", "Some printers need attention"},
    {"tray_state_error", "Needs attention"},
    {"tray_state_disconnected", "Not printing"},
    {"tasks_not_listed", "These tasks are held on this computer and do not appear in the cloud's recent task list."},
    {"service_not_running", "The Calverin Print Agent service is not running. Start it (or restart the computer), then try again."},
    {"test_print_sent", "The test receipt was sent to {name}."},
    {"details", "Details"},
    {"printer_not_mapped", "This USB printer has no Windows print queue. Use Save USB mappings to choose its queue."},
    {"printer_refused", "The printer refused the connection. Check the printer's IP address and port in the back office."},
    {"printer_offline", "The printer does not answer. Check that it is switched on and that its cable is plugged in."},
    {"printer_address_invalid", "The printer's network address is missing or invalid. Check it in the back office."},
    {"printer_queue_missing", "The printer's Windows print queue no longer exists. Map the printer to an existing queue."},
    {"printer_queue_paused", "The printer's Windows print queue does not accept jobs. Resume it in the Windows printer settings."},
    {"spooler_stopped", "The Windows print spooler is not running. Start the Print Spooler service."},
    {"printer_paper_out",
     "The printer is out of paper. Load a new roll and close the cover; waiting jobs print "
     "once it is ready."},
    {"printer_paper_low", "The paper roll is nearly used up. Have a new roll ready."},
    {"printer_cover_open", "The printer cover is open. Close it firmly; waiting jobs print once it is ready."},
    {"printer_paper_jammed",
     "Paper is jammed in the printer. Open the cover, remove the jammed paper and close it again."},
    {"printer_fault",
     "The printer reports an error. Switch it off and on again; if the error stays, see the "
     "printer's manual."},
    {"printer_interrupted", "The printer stopped answering while printing. Check its power and cable, then print again."},
    {"printer_problem", "The printer reported a problem. Check its power, paper and cable."},
    {"printer_not_checked", "This printer has not been checked yet."},
    {"queue_mapped", "Windows queue: {queue}"},
    {"unpair_refused", "Some print tasks are still printing or have an uncertain result. Wait until they are settled, then try again."},
    {"notice_service", "Printing service stopped"},
    {"notice_cloud", "Calverin cloud unreachable"},
    {"notice_printer", "Printer offline"},
    {"notice_uncertain", "Print result uncertain"},
    {"uncertain_detail", "A print task may or may not be on paper. Check the printer before printing it again; the Tasks page lists it."},
    {"diagnostics_saved", "The diagnostics archive was saved to:"},
    {"zip_files", "ZIP archives"},
};

// The product name stays English in every language.
constexpr Row kSimplifiedChinese[] = {
    {"overview", "概览"},
    {"printers", "打印机"},
    {"tasks", "任务"},
    {"settings", "设置"},
    {"cloud", "Calverin 云端"},
    {"service", "Windows 服务"},
    {"printer_chain", "打印机"},
    {"online", "在线"},
    {"offline", "离线"},
    {"not_paired", "未配对"},
    {"pair_title", "连接这台电脑"},
    {"pair_help",
     "请在商户后台的“设备与打印 / 打印代理”中生成10分钟有效的配对码，然后在这里输入。"},
    {"pair_code", "配对码"},
    {"pair", "配对"},
    {"pairing", "正在配对…"},
    {"detect", "检测打印机"},
    {"test_print", "测试打印"},
    {"printer_ready", "就绪"},
    {"printer_error", "需要处理"},
    {"pending", "待处理"},
    {"uncertain", "结果未知"},
    {"recent_tasks", "最近的任务记录仍可在商户后台查看。"},
    {"queued", "排队中"},
    {"claimed", "已领取"},
    {"printing", "打印中"},
    {"printed", "已打印"},
    {"failed", "失败"},
    {"cancelled", "已取消"},
    {"current_version", "当前版本"},
    {"check_updates", "检查更新"},
    {"checking", "正在检查…"},
    {"up_to_date", "您使用的已是最新版本。"},
    {"update_available", "有新版本可用。"},
    {"install_update", "下载并安装"},
    {"automatic_checks", "程序启动时及每 6 小时检查一次更新。安装前始终需要您确认。"},
    {"language", "语言"},
    {"diagnostics", "导出诊断信息"},
    {"open_logs", "打开日志文件夹"},
    {"unpair", "断开这台电脑"},
    {"unpair_confirm", "要断开这台电脑与 Calverin 的连接吗？这台电脑将停止打印。"},
    {"cancel", "取消"},
    {"confirm", "确认"},
    {"save", "保存"},
    {"close", "关闭"},
    {"retry", "重试"},
    {"service_disconnected", "Windows 打印服务未响应。"},
    {"cloud_unavailable", "Calverin 云端暂时不可用。"},
    {"pair_failed", "配对失败，请检查配对码后重试。"},
    {"print_failed", "测试小票未能打印。"},
    {"test_print_limited", "此打印机的测试小票过多。请稍等一分钟再试。"},
    {"update_failed", "更新信息未通过安全验证或无法下载。"},
    {"no_usb", "没有需要映射的 Windows USB 打印队列。"},
    {"select_queue", "选择 Windows 打印队列"},
    {"save_mapping", "保存 USB 映射"},
    // Causes, fixes and states of the operator's window; in every catalog.
    {"unknown", "未知"},
    {"not_paired_cause", "这台电脑尚未与 Calverin 配对，因此不会在这里打印。请打开窗口进行配对。"},
    {"cloud_offline", "无法连接 Calverin 云端，因此不会收到新的打印任务。请检查网络连接。"},
    {"credentials_refused", "这台电脑已在 Calverin 商户后台被断开，不会再收到打印任务。请使用新的配对码重新配对。"},
    {"pair_again", "重新配对"},
    {"tray_state_normal", "可以打印"},
    {"tray_state_printing", "正在打印"},
    {"tray_state_warning", "部分打印机需要处理"},
    {"tray_state_error", "需要处理"},
    {"tray_state_disconnected", "无法打印"},
    {"tasks_not_listed", "这些任务保存在这台电脑上，未出现在云端的最近任务列表中。"},
    {"service_not_running", "Calverin Print Agent 服务未运行。请启动该服务（或重启电脑）后重试。"},
    {"test_print_sent", "测试小票已发送到 {name}。"},
    {"details", "详细信息"},
    {"printer_not_mapped", "这台 USB 打印机没有对应的 Windows 打印队列。请通过“保存 USB 映射”选择它的队列。"},
    {"printer_refused", "打印机拒绝了连接。请在商户后台检查打印机的 IP 地址和端口。"},
    {"printer_offline", "打印机没有响应。请检查打印机是否已开机，以及线缆是否已插好。"},
    {"printer_address_invalid", "打印机的网络地址缺失或无效。请在商户后台检查。"},
    {"printer_queue_missing", "这台打印机的 Windows 打印队列已不存在。请将它映射到现有的队列。"},
    {"printer_queue_paused", "这台打印机的 Windows 打印队列不接受任务。请在 Windows 打印机设置中恢复它。"},
    {"spooler_stopped", "Windows 打印后台处理程序未运行。请启动 Print Spooler 服务。"},
    {"printer_paper_out", "打印机缺纸。请装入新纸卷并合上盖子；打印机就绪后，等待中的任务会继续打印。"},
    {"printer_paper_low", "纸卷快用完了。请准备好新的纸卷。"},
    {"printer_cover_open", "打印机盖子未合上。请将盖子合紧；打印机就绪后，等待中的任务会继续打印。"},
    {"printer_paper_jammed", "打印机卡纸。请打开盖子，取出卡住的纸张后重新合上。"},
    {"printer_fault", "打印机报告故障。请将打印机关闭后重新开启；如果故障仍在，请查阅打印机说明书。"},
    {"printer_interrupted", "打印机在打印时停止响应。请检查电源和线缆后重新打印。"},
    {"printer_problem", "打印机报告了一个问题。请检查电源、纸张和线缆。"},
    {"printer_not_checked", "这台打印机尚未检测。"},
    {"queue_mapped", "Windows 打印队列：{queue}"},
    {"unpair_refused", "仍有打印任务正在打印或结果未知。请等待这些任务处理完毕后重试。"},
    {"notice_service", "打印服务已停止"},
    {"notice_cloud", "无法连接 Calverin 云端"},
    {"notice_printer", "打印机离线"},
    {"notice_uncertain", "打印结果未知"},
    {"uncertain_detail", "有一个打印任务可能已打印，也可能没有。重新打印前请先检查打印机；该任务列在“任务”页面中。"},
    {"diagnostics_saved", "诊断信息压缩包已保存到："},
    {"zip_files", "ZIP 压缩包"},
};

// Taiwan usage. The job statuses, the update and unpair prompts and the mapping dialog have
// no traditional-Chinese texts yet and show in English.
constexpr Row kTraditionalChinese[] = {
    {"overview", "概覽"},
    {"printers", "印表機"},
    {"tasks", "任務"},
    {"settings", "設定"},
    {"cloud", "Calverin 雲端"},
    {"service", "Windows 服務"},
    {"printer_chain", "印表機"},
    {"online", "線上"},
    {"offline", "離線"},
    {"not_paired", "尚未配對"},
    {"pair_title", "連接這台電腦"},
    {"pair_help",
     "請在商戶後台的「裝置與列印 / 列印代理」中產生10分鐘有效的配對碼，然後在這裡輸入。"},
    {"pair_code", "配對碼"},
    {"pair", "配對"},
    {"detect", "偵測印表機"},
    {"test_print", "測試列印"},
    {"printer_ready", "就緒"},
    {"printer_error", "需要處理"},
    {"current_version", "目前版本"},
    {"check_updates", "檢查更新"},
    {"up_to_date", "您使用的已是最新版本。"},
    {"language", "語言"},
    {"diagnostics", "匯出診斷資訊"},
    {"open_logs", "開啟記錄檔資料夾"},
    {"unpair", "中斷這台電腦的連線"},
    {"cancel", "取消"},
    {"confirm", "確認"},
    {"save", "儲存"},
    {"close", "關閉"},
    {"retry", "重試"},
    {"service_disconnected", "Windows 列印服務未回應。"},
    {"cloud_unavailable", "Calverin 雲端暫時無法使用。"},
    {"pair_failed", "配對失敗，請檢查配對碼後再試一次。"},
    {"print_failed", "無法列印測試收據。"},
    {"test_print_limited", "此印表機的測試收據過多。請稍候一分鐘再試。"},
    {"update_failed", "更新資訊未通過安全驗證或無法下載。"},
    // Causes, fixes and states of the operator's window; in every catalog.
    {"unknown", "未知"},
    {"not_paired_cause", "這台電腦尚未與 Calverin 配對，因此不會在這裡列印。請開啟視窗進行配對。"},
    {"cloud_offline", "無法連線到 Calverin 雲端，因此不會收到新的列印工作。請檢查網路連線。"},
    {"credentials_refused", "這台電腦已在 Calverin 商戶後台被中斷連線，不會再收到列印工作。請使用新的配對碼重新配對。"},
    {"pair_again", "重新配對"},
    {"tray_state_normal", "可以列印"},
    {"tray_state_printing", "正在列印"},
    {"tray_state_warning", "部分印表機需要處理"},
    {"tray_state_error", "需要處理"},
    {"tray_state_disconnected", "無法列印"},
    {"tasks_not_listed", "這些工作保存在這台電腦上，未出現在雲端的最近工作清單中。"},
    {"service_not_running", "Calverin Print Agent 服務未執行。請啟動該服務（或重新啟動電腦）後再試一次。"},
    {"test_print_sent", "測試收據已傳送到 {name}。"},
    {"details", "詳細資訊"},
    {"printer_not_mapped", "這台 USB 印表機沒有對應的 Windows 列印佇列。請透過「Save USB mappings」選擇它的佇列。"},
    {"printer_refused", "印表機拒絕了連線。請在商戶後台檢查印表機的 IP 位址和連接埠。"},
    {"printer_offline", "印表機沒有回應。請檢查印表機是否已開機，以及纜線是否已插好。"},
    {"printer_address_invalid", "印表機的網路位址遺失或無效。請在商戶後台檢查。"},
    {"printer_queue_missing", "這台印表機的 Windows 列印佇列已不存在。請將它對應到現有的佇列。"},
    {"printer_queue_paused", "這台印表機的 Windows 列印佇列不接受工作。請在 Windows 印表機設定中繼續它。"},
    {"spooler_stopped", "Windows 列印多工緩衝處理器未執行。請啟動 Print Spooler 服務。"},
    {"printer_paper_out", "印表機缺紙。請裝入新紙捲並蓋上機蓋；印表機就緒後，等待中的工作會繼續列印。"},
    {"printer_paper_low", "紙捲快用完了。請準備好新的紙捲。"},
    {"printer_cover_open", "印表機機蓋未關上。請將機蓋確實蓋好；印表機就緒後，等待中的工作會繼續列印。"},
    {"printer_paper_jammed", "印表機卡紙。請打開機蓋，取出卡住的紙張後重新蓋上。"},
    {"printer_fault", "印表機回報錯誤。請將印表機關機後再重新開機；若錯誤仍在，請參閱印表機說明書。"},
    {"printer_interrupted", "印表機在列印時停止回應。請檢查電源和纜線後重新列印。"},
    {"printer_problem", "印表機回報了一個問題。請檢查電源、紙張和纜線。"},
    {"printer_not_checked", "這台印表機尚未檢測。"},
    {"queue_mapped", "Windows 列印佇列：{queue}"},
    {"unpair_refused", "仍有列印工作正在列印或結果未知。請等待這些工作處理完畢後再試一次。"},
    {"notice_service", "列印服務已停止"},
    {"notice_cloud", "無法連線到 Calverin 雲端"},
    {"notice_printer", "印表機離線"},
    {"notice_uncertain", "列印結果未知"},
    {"uncertain_detail", "有一個列印工作可能已列印，也可能沒有。重新列印前請先檢查印表機；該工作列在「任務」頁面中。"},
    {"diagnostics_saved", "診斷資訊壓縮檔已儲存到："},
    {"zip_files", "ZIP 壓縮檔"},
};

// Neutral Latin-American Spanish. The update schedule and the unpair prompt show in English.
constexpr Row kSpanish[] = {
    {"overview", "Resumen"},
    {"printers", "Impresoras"},
    {"tasks", "Tareas"},
    {"settings", "Configuración"},
    {"cloud", "Nube de Calverin"},
    {"service", "Servicio de Windows"},
    {"printer_chain", "Impresoras"},
    {"online", "En línea"},
    {"offline", "Sin conexión"},
    {"not_paired", "Sin vincular"},
    {"pair_title", "Conectar esta computadora"},
    {"pair_help",
     "En el panel del comercio, abre Dispositivos e impresión / Agentes de impresión, genera un "
     "código de 10 minutos e introdúcelo aquí."},
    {"pair_code", "Código de vinculación"},
    {"pair", "Vincular"},
    {"pairing", "Vinculando…"},
    {"detect", "Detectar impresoras"},
    {"test_print", "Impresión de prueba"},
    {"printer_ready", "Lista"},
    {"printer_error", "Requiere atención"},
    {"pending", "Pendientes"},
    {"uncertain", "Resultado incierto"},
    {"recent_tasks", "El historial de tareas recientes sigue disponible en el panel del comercio."},
    {"queued", "En cola"},
    {"claimed", "Asignada"},
    {"printing", "Imprimiendo"},
    {"printed", "Impresa"},
    {"failed", "Fallida"},
    {"cancelled", "Cancelada"},
    {"current_version", "Versión actual"},
    {"check_updates", "Buscar actualizaciones"},
    {"checking", "Buscando…"},
    {"up_to_date", "Estás usando la versión más reciente."},
    {"update_available", "Hay una nueva versión disponible."},
    {"install_update", "Descargar e instalar"},
    {"language", "Idioma"},
    {"diagnostics", "Exportar diagnóstico"},
    {"open_logs", "Abrir carpeta de registros"},
    {"unpair", "Desconectar esta computadora"},
    {"cancel", "Cancelar"},
    {"confirm", "Confirmar"},
    {"save", "Guardar"},
    {"close", "Cerrar"},
    {"retry", "Reintentar"},
    {"service_disconnected", "El servicio de impresión de Windows no responde."},
    {"cloud_unavailable", "La nube de Calverin no está disponible temporalmente."},
    {"pair_failed", "No se pudo vincular. Revisa el código e inténtalo de nuevo."},
    {"print_failed", "No se pudo imprimir el recibo de prueba."},
    {"test_print_limited", "Demasiados recibos de prueba en esta impresora. Espere un minuto y vuelva a intentarlo."},
    {"update_failed",
     "La información de actualización no superó la verificación de seguridad o no se pudo "
     "descargar."},
    {"no_usb", "No hay colas de impresión USB de Windows que requieran asignación."},
    {"select_queue", "Selecciona una cola de Windows"},
    {"save_mapping", "Guardar asignaciones USB"},
    // Causes, fixes and states of the operator's window; in every catalog.
    {"unknown", "Desconocido"},
    {"not_paired_cause", "Esta computadora no está vinculada con Calverin, así que aquí no se imprime nada. Abre la ventana para vincularla."},
    {"cloud_offline", "No se puede conectar con la nube de Calverin, así que no llegan nuevos trabajos de impresión. Revisa la conexión a internet."},
    {"credentials_refused", "Esta computadora se desconectó en el panel de Calverin y ya no recibe trabajos de impresión. Vincúlala de nuevo con un código nuevo."},
    {"pair_again", "Vincular de nuevo"},
    {"tray_state_normal", "Listo para imprimir"},
    {"tray_state_printing", "Imprimiendo"},
    {"tray_state_warning", "Algunas impresoras requieren atención"},
    {"tray_state_error", "Requiere atención"},
    {"tray_state_disconnected", "No se imprime"},
    {"tasks_not_listed", "Estas tareas están guardadas en esta computadora y no aparecen en la lista de tareas recientes de la nube."},
    {"service_not_running", "El servicio de Calverin Print Agent no está en ejecución. Inícialo (o reinicia la computadora) y vuelve a intentarlo."},
    {"test_print_sent", "El recibo de prueba se envió a {name}."},
    {"details", "Detalles"},
    {"printer_not_mapped", "Esta impresora USB no tiene una cola de impresión de Windows. Usa Guardar asignaciones USB para elegir su cola."},
    {"printer_refused", "La impresora rechazó la conexión. Revisa la dirección IP y el puerto de la impresora en el panel del comercio."},
    {"printer_offline", "La impresora no responde. Comprueba que esté encendida y que el cable esté conectado."},
    {"printer_address_invalid", "Falta la dirección de red de la impresora o no es válida. Revísala en el panel del comercio."},
    {"printer_queue_missing", "La cola de impresión de Windows de esta impresora ya no existe. Asigna la impresora a una cola existente."},
    {"printer_queue_paused", "La cola de impresión de Windows de esta impresora no acepta trabajos. Reanúdala en la configuración de impresoras de Windows."},
    {"spooler_stopped", "El administrador de impresión de Windows no está en ejecución. Inicia el servicio Cola de impresión."},
    {"printer_paper_out",
     "La impresora no tiene papel. Coloque un rollo nuevo y cierre la tapa; los trabajos en "
     "espera se imprimirán en cuanto esté lista."},
    {"printer_paper_low", "El rollo de papel casi se acaba. Ten listo un rollo nuevo."},
    {"printer_cover_open",
     "La tapa de la impresora está abierta. Ciérrela bien; los trabajos en espera se imprimirán "
     "en cuanto esté lista."},
    {"printer_paper_jammed",
     "Hay papel atascado en la impresora. Abra la tapa, retire el papel atascado y vuelva a "
     "cerrarla."},
    {"printer_fault",
     "La impresora indica un error. Apáguela y vuelva a encenderla; si el error continúa, "
     "consulte el manual de la impresora."},
    {"printer_interrupted", "La impresora dejó de responder mientras imprimía. Revisa la alimentación y el cable, y vuelve a imprimir."},
    {"printer_problem", "La impresora informó un problema. Revisa la alimentación, el papel y el cable."},
    {"printer_not_checked", "Esta impresora aún no se ha comprobado."},
    {"queue_mapped", "Cola de Windows: {queue}"},
    {"unpair_refused", "Algunas tareas todavía se están imprimiendo o tienen un resultado incierto. Espera a que se resuelvan y vuelve a intentarlo."},
    {"notice_service", "Servicio de impresión detenido"},
    {"notice_cloud", "Nube de Calverin inaccesible"},
    {"notice_printer", "Impresora sin conexión"},
    {"notice_uncertain", "Resultado de impresión incierto"},
    {"uncertain_detail", "Puede que una tarea se haya impreso o no. Revisa la impresora antes de volver a imprimirla; aparece en la página Tareas."},
    {"diagnostics_saved", "El archivo de diagnóstico se guardó en:"},
    {"zip_files", "Archivos ZIP"},
};

// Loads one constant row table into a searchable Texts. Taking the array by reference lets the
// compiler deduce N, so tables of different lengths share this function and rows can be added or
// removed without a count to update. Passed as a pointer, the table would lose its length and the
// range loop would not compile.
template <size_t N>
Texts Build(const Row (&rows)[N]) {
  Texts texts;
  // The entry is constructed in place from the two views, which matters because std::string
  // accepts a string_view only through an explicit constructor. Unlike an assignment through
  // operator[], emplace does not overwrite: if a key were repeated in a table, the later row would
  // not replace the earlier one.
  for (const auto& [key, text] : rows) texts.emplace(key, text);
  return texts;
}

// Holds the loaded catalogs for the rest of the program. The member initialisers do all the work,
// so creating one object loads the four tables together, whichever language is in use.
struct Catalogs {
  // English stands apart from byCode because it is the fallback: T can reach it without a search
  // that might fail. As a consequence Catalog("en") finds nothing, and callers that want English
  // use English() instead.
  Texts english = Build(kEnglish);
  // The keys must be spelled exactly as Normalize returns them, including the capitals in "zh-CN",
  // since the map compares byte by byte. A new translation needs an entry here and its code in
  // kLanguages; with only the first, Normalize would never select it. std::less<> lets find take a
  // string_view without building a temporary std::string. The elements of a braced list are
  // constant, so each built Texts is copied into the map, a cost paid once.
  std::map<std::string, Texts, std::less<>> byCode{
      {"zh-CN", Build(kSimplifiedChinese)},
      {"zh-TW", Build(kTraditionalChinese)},
      {"es", Build(kSpanish)},
  };
};

// Built on first use (the language is normalised before the first window shows); a function
// static is initialised once even when several threads get here first.
const Catalogs& All() {
  // If loading throws, for example for lack of memory, the object does not count as initialised
  // and the next call tries again. After that first success each call only returns the same
  // object.
  static const Catalogs catalogs;
  // Returning a reference keeps the tables from being copied on each lookup. It stays good until
  // static objects are destroyed at program exit, so code that runs in the destructor of another
  // static should not rely on it.
  return catalogs;
}

}  // namespace

// The span looks straight into the constant table, so nothing is allocated, and it remains valid
// for the whole run. The entries come in table order, which is by code and not by the displayed
// name.
std::span<const Language> Languages() { return kLanguages; }

// Maps a locale name in any usual spelling to a code from kLanguages. The special cases come first
// because they need the region or rename the language; after them the region is dropped and the
// rest is looked up. Every path returns a listed code, with "en" for empty or unknown input, so
// callers have no failure to handle. Feeding a result back in gives the same result: "zh-TW" is
// lowered to "zh-tw" and comes out as "zh-TW" again.
std::string Normalize(std::string_view text) {
  // The argument is only a view of the caller's characters, so an own copy is needed before the
  // loop below rewrites them in place.
  std::string code(strings::TrimSpace(text));
  // Brings the spellings to one form, lower case with hyphens, before any comparison: "pt_BR" and
  // "PT-br" both become "pt-br". The tests that follow are all written in lower case and depend on
  // this having run.
  for (char& c : code) {
    if (c == '_') c = '-';
    // Only the ASCII letters are lowered, by plain arithmetic: 'B' minus 'A' is 1, and 1 added to
    // 'a' gives 'b'. std::tolower would follow the process's C locale, so the result could differ
    // between machines. Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Windows still reports Indonesian by its former code "in".
  if (code == "in" || code.starts_with("in-")) return "id";
  // Only the first five characters decide: "zh-Hant-TW" is simplified Chinese here.
  if (code.starts_with("zh-tw") || code.starts_with("zh-hk")) return "zh-TW";
  // This must stay after the "zh-tw" and "zh-hk" test, because its shorter prefix matches those as
  // well and would turn them into simplified Chinese. It also takes a bare "zh" and names such as
  // "zh-sg". Returning here is necessary: the cut below would leave "zh", which is not in
  // kLanguages, and the answer would be "en".
  if (code.starts_with("zh")) return "zh-CN";
  // Cuts at the first hyphen and not after two letters, because codes differ in length: "es-mx"
  // has its hyphen at index 2 and becomes "es", while "fil-ph" has it at index 3 and becomes
  // "fil". Further parts go with the region, so "de-de-1996" becomes "de". Text that begins with a
  // hyphen is left whole, matches no listed code and ends as "en".
  if (const size_t dash = code.find('-'); dash != std::string::npos && dash > 0) {
    code.resize(dash);
  }
  // The comparison is on the whole code, so a longer word that merely begins like a listed one is
  // not accepted: "english" does not match "en" here, although it still ends up as "en" through
  // the default. The list is short enough that a linear scan costs nothing noticeable.
  const bool listed = std::ranges::any_of(
      kLanguages, [&](const Language& language) { return language.code == code; });
  // Both branches become a std::string, so the caller receives its own value and nothing refers to
  // the local variable. A listed language is returned even when it has no catalog, which keeps the
  // user's choice intact while T supplies English texts.
  return listed ? code : "en";
}

// The first call of this function or of Catalog, whichever comes first, loads all the tables;
// later calls only hand out the reference.
const Texts& English() { return All().english; }

// Finds the texts translated for one code, without any fallback of its own. Null is an ordinary
// answer and not an error: it is returned for "en", for listed languages without a table such as
// "fr", and for codes that were not normalised, such as "zh-cn" or "es-MX". Callers must test the
// pointer before using it. The catalog remains owned by the shared object and must not be deleted.
const Texts* Catalog(std::string_view code) {
  // The & matters: plain auto would copy the whole map, and the pointer returned below would then
  // refer to a local that is gone when the function returns.
  const auto& byCode = All().byCode;
  const auto it = byCode.find(code);
  // The address of the mapped value can be handed out because a std::map does not move its
  // elements and this one is constant once built.
  return it == byCode.end() ? nullptr : &it->second;
}

// Returns the text for a key in the translator's language and falls back one key at a time, so a
// partly translated language mixes with English. With code "es", "save" gives "Guardar", while
// "automatic_checks" has no Spanish row and gives the English sentence. Placeholders come back
// untouched: "test_print_sent" still contains {name}, which the caller has to replace.
std::string Translator::T(std::string_view key) const {
  // The order of this list is the order of preference. With English first, the translated texts
  // would not be seen, because English has the same keys. Both pointers are obtained before the
  // first search, and they refer to the shared catalogs, so nothing is copied for the loop.
  for (const Texts* texts : {Catalog(code), &English()}) {
    // Only the first pointer can be null, when the language has no catalog of its own; English is
    // taken from a reference and always exists. Skipping it lets "de", and "en" itself, go
    // directly to the English texts.
    if (texts == nullptr) continue;
    // An empty text counts as missing, so a row that was added but not yet translated falls
    // through to English and does not leave a blank label. The end test has to come before the
    // access to the entry, since the end iterator must not be dereferenced.
    if (const auto it = texts->find(key); it != texts->end() && !it->second.empty()) {
      return it->second;
    }
  }
  // A key found nowhere is shown as it is: asking for "no_such_key" displays "no_such_key". A
  // mistyped key or forgotten row is thus visible on screen and does not stop the program. The
  // copy is needed because the view may refer to characters that the caller does not keep.
  return std::string(key);
}

}  // namespace calverin::locale
