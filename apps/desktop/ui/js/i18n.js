// Texts of the pages in five languages. Each key holds its texts in the order
// of LANGS; Turkish is the base text and the fallback for a missing one.
// Loaded as a plain script by every page and usable from node as well.
(function (root) {
  'use strict';

  const LANGS = ['tr', 'en', 'de', 'es', 'fr'];
  const rows = {};
  function group(name, entries) {
    for (const [k, texts] of Object.entries(entries)) rows[name + '.' + k] = texts;
  }

  group('nav', {
    dashboard: ['Ana Sayfa', 'Dashboard', 'Übersicht', 'Inicio', 'Tableau de bord'],
    connections: ['Bağlantılar', 'Connections', 'Verbindungen', 'Conexiones', 'Connexions'],
    devices: ['Cihazlar', 'Devices', 'Geräte', 'Dispositivos', 'Appareils'],
    store: ['Mağaza', 'Store', 'Store', 'Tienda', 'Boutique'],
    settings: ['Ayarlar', 'Settings', 'Einstellungen', 'Ajustes', 'Réglages'],
    account: ['Hesap', 'Account', 'Konto', 'Cuenta', 'Compte'],
  });

  group('sidebar', {
    pin: ['Eşleşme PIN\'i', 'Pairing PIN', 'Kopplungs-PIN', 'PIN de vinculación', 'PIN d\'appairage'],
    login: ['Giriş Yap', 'Sign In', 'Anmelden', 'Iniciar sesión', 'Se connecter'],
  });

  group('header', {
    id: ['Cihaz ID', 'Device ID', 'Geräte-ID', 'ID del dispositivo', 'ID de l\'appareil'],
    connect: ['Bağlan', 'Connect', 'Verbinden', 'Conectar', 'Se connecter'],
    loginRequired: ['Uzak bağlantı için giriş yapın', 'Sign in to connect remotely', 'Für Fernverbindungen anmelden', 'Inicia sesión para conectarte a distancia', 'Connectez-vous pour vous connecter à distance'],
    connectPlaceholder: ['Bağlanılacak cihaz ID', 'Device ID to connect to', 'Geräte-ID zum Verbinden', 'ID del dispositivo al que conectar', 'ID de l\'appareil à joindre'],
    connecting: ['Bağlanıyor…', 'Connecting…', 'Verbindung wird hergestellt…', 'Conectando…', 'Connexion…'],
    requestSent: ['İstek gönderildi', 'Request sent', 'Anfrage gesendet', 'Solicitud enviada', 'Demande envoyée'],
    awaitingApproval: ['Onay bekleniyor', 'Waiting for approval', 'Warte auf Bestätigung', 'Esperando aprobación', 'En attente d\'approbation'],
    autoAccepted: ['Otomatik kabul edildi', 'Accepted automatically', 'Automatisch angenommen', 'Aceptada automáticamente', 'Acceptée automatiquement'],
    cancel: ['İptal', 'Cancel', 'Abbrechen', 'Cancelar', 'Annuler'],
    online: ['Çevrimiçi', 'Online', 'Online', 'En línea', 'En ligne'],
    localOnly: ['Yerel Ağ', 'Local Network', 'Lokales Netzwerk', 'Red local', 'Réseau local'],
    remoteOnly: ['Sadece Uzak Ağ', 'Remote Only', 'Nur Fernzugriff', 'Solo remoto', 'Distant uniquement'],
    offline: ['Çevrimdışı', 'Offline', 'Offline', 'Sin conexión', 'Hors ligne'],
    devicesConnected: ['{count} cihaz bağlı', '{count} device(s) connected', '{count} Gerät(e) verbunden', '{count} dispositivo(s) conectado(s)', '{count} appareil(s) connecté(s)'],
    viewConnections: ['Aktif bağlantıları görüntüle', 'View active connections', 'Aktive Verbindungen anzeigen', 'Ver conexiones activas', 'Voir les connexions actives'],
    help: ['Yardım Merkezi', 'Help Center', 'Hilfe-Center', 'Centro de ayuda', 'Centre d\'aide'],
  });

  group('common', {
    ok: ['Tamam', 'OK', 'OK', 'Aceptar', 'OK'],
    close: ['Kapat', 'Close', 'Schließen', 'Cerrar', 'Fermer'],
    retry: ['Tekrar Dene', 'Retry', 'Erneut versuchen', 'Reintentar', 'Réessayer'],
    cancel: ['İptal', 'Cancel', 'Abbrechen', 'Cancelar', 'Annuler'],
    remove: ['Kaldır', 'Remove', 'Entfernen', 'Quitar', 'Retirer'],
    copy: ['Kopyala', 'Copy', 'Kopieren', 'Copiar', 'Copier'],
    refresh: ['Yenile', 'Refresh', 'Aktualisieren', 'Actualizar', 'Actualiser'],
    show: ['Göster', 'Show', 'Anzeigen', 'Mostrar', 'Afficher'],
    hide: ['Gizle', 'Hide', 'Ausblenden', 'Ocultar', 'Masquer'],
    clickToCopy: ['Tıkla kopyala', 'Click to copy', 'Zum Kopieren klicken', 'Haz clic para copiar', 'Cliquer pour copier'],
  });

  group('connection', {
    requestTitle: ['Bağlantı İsteği', 'Connection Request', 'Verbindungsanfrage', 'Solicitud de conexión', 'Demande de connexion'],
    requestMessage: ['{name} bağlanmak istiyor', '{name} wants to connect', '{name} möchte sich verbinden', '{name} quiere conectarse', '{name} souhaite se connecter'],
    requestVpnTitle: ['VPN Bağlantı İsteği', 'VPN Connection Request', 'VPN-Verbindungsanfrage', 'Solicitud de conexión VPN', 'Demande de connexion VPN'],
    requestVpnMessage: ['{name} sana VPN bağlantısı yapmak istiyor. İzin verirsen bu cihaz ağına katılır.', '{name} wants to establish a VPN connection. If you allow it, this device joins your network.', '{name} möchte eine VPN-Verbindung herstellen. Wenn du zustimmst, tritt dieses Gerät deinem Netzwerk bei.', '{name} quiere establecer una conexión VPN. Si lo permites, este dispositivo se unirá a tu red.', '{name} souhaite établir une connexion VPN. Si vous l\'autorisez, cet appareil rejoint votre réseau.'],
    accept: ['Kabul Et', 'Accept', 'Annehmen', 'Aceptar', 'Accepter'],
    reject: ['Reddet', 'Reject', 'Ablehnen', 'Rechazar', 'Refuser'],
  });

  group('time', {
    online: ['Şu an bağlı', 'Connected', 'Verbunden', 'Conectado', 'Connecté'],
    unknown: ['Bilinmiyor', 'Unknown', 'Unbekannt', 'Desconocido', 'Inconnu'],
    justNow: ['Az önce', 'Just now', 'Gerade eben', 'Justo ahora', 'À l\'instant'],
    minutes: ['{n} dk önce', '{n} min ago', 'vor {n} Min.', 'hace {n} min', 'il y a {n} min'],
    hours: ['{n} saat önce', '{n} hours ago', 'vor {n} Std.', 'hace {n} horas', 'il y a {n} h'],
    days: ['{n} gün önce', '{n} days ago', 'vor {n} Tagen', 'hace {n} días', 'il y a {n} jours'],
  });

  group('modal', {
    removeDevice: ['Cihazı Kaldır', 'Remove Device', 'Gerät entfernen', 'Quitar dispositivo', 'Retirer l\'appareil'],
    removeDeviceConfirm: ['{name} eşleşmiş cihazlardan kaldırılsın mı?', 'Remove {name} from the paired devices?', '{name} aus den gekoppelten Geräten entfernen?', '¿Quitar {name} de los dispositivos vinculados?', 'Retirer {name} des appareils appairés ?'],
    removeDeviceHint: ['Tekrar bağlanmak için yeniden eşleşmesi gerekir.', 'It will have to pair again to connect.', 'Zum Verbinden muss es erneut gekoppelt werden.', 'Tendrá que vincularse de nuevo para conectarse.', 'Il devra être appairé de nouveau pour se connecter.'],
    removeEverywhere: ['Tüm cihazlarımdan kaldır', 'Remove from all my devices', 'Von allen meinen Geräten entfernen', 'Quitar de todos mis dispositivos', 'Retirer de tous mes appareils'],
    deleteAccount: ['Hesabı Sil', 'Delete Account', 'Konto löschen', 'Eliminar cuenta', 'Supprimer le compte'],
    deleteAccountConfirm: ['Hesabınız ve tüm verileriniz kalıcı olarak silinecek.', 'Your account and all its data will be deleted permanently.', 'Dein Konto und alle zugehörigen Daten werden dauerhaft gelöscht.', 'Tu cuenta y todos sus datos se eliminarán de forma permanente.', 'Votre compte et toutes ses données seront supprimés définitivement.'],
    deleteAccountConfirmPassword: ['Onaylamak için parolanızı girin.', 'Enter your password to confirm.', 'Gib zur Bestätigung dein Passwort ein.', 'Introduce tu contraseña para confirmar.', 'Saisissez votre mot de passe pour confirmer.'],
    deleteAccountHint: ['Bu işlem geri alınamaz.', 'This cannot be undone.', 'Dies kann nicht rückgängig gemacht werden.', 'Esta acción no se puede deshacer.', 'Cette action est irréversible.'],
    resetSettings: ['Ayarlar sıfırlansın mı?', 'Reset settings?', 'Einstellungen zurücksetzen?', '¿Restablecer los ajustes?', 'Réinitialiser les réglages ?'],
    resetSettingsConfirm: ['Tüm ayarlar varsayılan değerlerine döner. Paylaşılan klasörler ve verilen izinler korunur.', 'All settings return to their defaults. Shared folders and granted permissions are kept.', 'Alle Einstellungen werden auf die Standardwerte zurückgesetzt. Freigegebene Ordner und erteilte Berechtigungen bleiben erhalten.', 'Todos los ajustes vuelven a sus valores predeterminados. Se conservan las carpetas compartidas y los permisos concedidos.', 'Tous les réglages reprennent leurs valeurs par défaut. Les dossiers partagés et les autorisations accordées sont conservés.'],
    fmResetTitle: ['Dosya yöneticisi ayarları sıfırlansın mı?', 'Reset file manager settings?', 'Dateimanager-Einstellungen zurücksetzen?', '¿Restablecer los ajustes del gestor de archivos?', 'Réinitialiser les réglages du gestionnaire de fichiers ?'],
    fmResetConfirm: ['Paylaşılan klasörler dışındaki tüm dosya yöneticisi ayarları varsayılana döner.', 'Every file manager setting except the shared folders returns to its default.', 'Alle Dateimanager-Einstellungen außer den freigegebenen Ordnern werden zurückgesetzt.', 'Todos los ajustes del gestor de archivos, salvo las carpetas compartidas, vuelven a su valor predeterminado.', 'Tous les réglages du gestionnaire de fichiers, sauf les dossiers partagés, reprennent leur valeur par défaut.'],
    restartRequired: ['Yeniden başlatma gerekli', 'Restart required', 'Neustart erforderlich', 'Es necesario reiniciar', 'Redémarrage nécessaire'],
    restartRequiredDesc: ['Port değişikliği uygulamanın yeniden başlatılmasından sonra geçerli olur.', 'The port change takes effect after the application restarts.', 'Die Portänderung wird nach einem Neustart der Anwendung wirksam.', 'El cambio de puerto se aplicará cuando se reinicie la aplicación.', 'Le changement de port prendra effet après le redémarrage de l\'application.'],
    cancel: ['İptal', 'Cancel', 'Abbrechen', 'Cancelar', 'Annuler'],
    remove: ['Kaldır', 'Remove', 'Entfernen', 'Quitar', 'Retirer'],
    delete: ['Sil', 'Delete', 'Löschen', 'Eliminar', 'Supprimer'],
    reset: ['Sıfırla', 'Reset', 'Zurücksetzen', 'Restablecer', 'Réinitialiser'],
    later: ['Sonra', 'Later', 'Später', 'Más tarde', 'Plus tard'],
    restart: ['Yeniden Başlat', 'Restart', 'Neu starten', 'Reiniciar', 'Redémarrer'],
    qrTitle: ['QR ile eşleş', 'Pair by QR code', 'Per QR-Code koppeln', 'Vincular con código QR', 'Appairer par QR code'],
    qrDesc: ['Diğer cihazın Talvenor uygulamasıyla bu kodu tarayın.', 'Scan this code with the Talvenor app on the other device.', 'Scanne diesen Code mit der Talvenor-App auf dem anderen Gerät.', 'Escanea este código con la app Talvenor del otro dispositivo.', 'Scannez ce code avec l\'application Talvenor de l\'autre appareil.'],
    close: ['Kapat', 'Close', 'Schließen', 'Cerrar', 'Fermer'],
  });

  group('net', {
    none: ['Ağ bağlantısı yok', 'No network connection', 'Keine Netzwerkverbindung', 'Sin conexión de red', 'Aucune connexion réseau'],
  });

  group('cloudReview', {
    title: ['Hesabınızda yeni cihazlar', 'New devices in your account', 'Neue Geräte in deinem Konto', 'Nuevos dispositivos en tu cuenta', 'Nouveaux appareils dans votre compte'],
    body: ['Hesabınızda {count} yeni cihaz eşleşti.', '{count} new device(s) were paired with your account.', '{count} neue(s) Gerät(e) wurde(n) mit deinem Konto gekoppelt.', 'Se han vinculado {count} dispositivo(s) nuevo(s) a tu cuenta.', '{count} nouvel(s) appareil(s) ont été appairés à votre compte.'],
    viewDevices: ['Cihazları görüntüle', 'View devices', 'Geräte anzeigen', 'Ver dispositivos', 'Voir les appareils'],
  });

  group('dash', {
    pairing: ['Eşleşme', 'Pairing', 'Kopplung', 'Vinculación', 'Appairage'],
    enlarge: ['Büyüt', 'Enlarge', 'Vergrößern', 'Ampliar', 'Agrandir'],
    pairingHint: ['Diğer cihazda bu PIN\'i girin veya QR kodu tarayın.', 'Enter this PIN on the other device or scan the QR code.', 'Gib diese PIN auf dem anderen Gerät ein oder scanne den QR-Code.', 'Introduce este PIN en el otro dispositivo o escanea el código QR.', 'Saisissez ce PIN sur l\'autre appareil ou scannez le QR code.'],
    pairedDevices: ['Eşleşmiş Cihazlar', 'Paired Devices', 'Gekoppelte Geräte', 'Dispositivos vinculados', 'Appareils appairés'],
    viewAll: ['Tümünü gör', 'View all', 'Alle anzeigen', 'Ver todos', 'Tout voir'],
    noDevices: ['Henüz eşleşmiş cihaz yok', 'No paired devices yet', 'Noch keine gekoppelten Geräte', 'Aún no hay dispositivos vinculados', 'Aucun appareil appairé pour l\'instant'],
    startPairing: ['Eşleşmeyi başlat', 'Start pairing', 'Kopplung starten', 'Iniciar vinculación', 'Lancer l\'appairage'],
    remoteConnect: ['Uzak Bağlantı', 'Remote Connection', 'Fernverbindung', 'Conexión remota', 'Connexion à distance'],
    recentConnections: ['Son Bağlantılar', 'Recent Connections', 'Letzte Verbindungen', 'Conexiones recientes', 'Connexions récentes'],
  });

  group('settings', {
    title: ['Ayarlar', 'Settings', 'Einstellungen', 'Ajustes', 'Réglages'],
    resetAll: ['Tümünü Sıfırla', 'Reset All', 'Alles zurücksetzen', 'Restablecer todo', 'Tout réinitialiser'],
    general: ['Genel', 'General', 'Allgemein', 'General', 'Général'],
    network: ['Ağ', 'Network', 'Netzwerk', 'Red', 'Réseau'],
    security: ['Güvenlik', 'Security', 'Sicherheit', 'Seguridad', 'Sécurité'],
    clipboard: ['Pano', 'Clipboard', 'Zwischenablage', 'Portapapeles', 'Presse-papiers'],
    clipEnabled: ['Pano paylaşımı', 'Clipboard sharing', 'Zwischenablage teilen', 'Compartir portapapeles', 'Partage du presse-papiers'],
    clipEnabledDesc: ['Bağlı cihazlar panoya kopyalananları okuyup yazabilir.', 'Connected devices can read and write what you copy.', 'Verbundene Geräte können Kopiertes lesen und schreiben.', 'Los dispositivos conectados pueden leer y escribir lo que copias.', 'Les appareils connectés peuvent lire et écrire ce que vous copiez.'],
    clipOwnDevicesOnly: ['Yalnızca kendi cihazlarım', 'Only my own devices', 'Nur meine eigenen Geräte', 'Solo mis dispositivos', 'Uniquement mes appareils'],
    clipOwnDevicesOnlyDesc: ['Panoyu yalnızca hesabınızdaki cihazlarla paylaşır.', 'Shares the clipboard only with the devices of your account.', 'Teilt die Zwischenablage nur mit den Geräten deines Kontos.', 'Comparte el portapapeles solo con los dispositivos de tu cuenta.', 'Partage le presse-papiers uniquement avec les appareils de votre compte.'],
    clipHistory: ['Pano geçmişi', 'Clipboard history', 'Verlauf der Zwischenablage', 'Historial del portapapeles', 'Historique du presse-papiers'],
    clipHistoryDesc: ['Son kopyalananları bu cihazda tutar.', 'Keeps the latest copies on this device.', 'Behält die letzten Kopien auf diesem Gerät.', 'Guarda las últimas copias en este dispositivo.', 'Conserve les dernières copies sur cet appareil.'],
    clipHistoryLimit: ['Geçmiş sınırı', 'History limit', 'Verlaufsgrenze', 'Límite del historial', 'Limite de l\'historique'],
    clipHistoryLimitDesc: ['Geçmişte en fazla {max} öge tutulur.', 'At most {max} items are kept in the history.', 'Höchstens {max} Einträge bleiben im Verlauf.', 'Se guardan como máximo {max} elementos en el historial.', 'Au plus {max} éléments sont conservés dans l\'historique.'],
    clipIncludeFiles: ['Dosyaları dahil et', 'Include files', 'Dateien einbeziehen', 'Incluir archivos', 'Inclure les fichiers'],
    clipIncludeFilesDesc: ['Kopyalanan dosyalar da paylaşılır.', 'Copied files are shared as well.', 'Kopierte Dateien werden ebenfalls geteilt.', 'También se comparten los archivos copiados.', 'Les fichiers copiés sont aussi partagés.'],
    clipShareHistory: ['Geçmişi paylaş', 'Share history', 'Verlauf teilen', 'Compartir historial', 'Partager l\'historique'],
    clipShareHistoryDesc: ['Bağlı cihazlar pano geçmişinizi görebilir.', 'Connected devices can see your clipboard history.', 'Verbundene Geräte können deinen Verlauf sehen.', 'Los dispositivos conectados pueden ver tu historial.', 'Les appareils connectés peuvent voir votre historique.'],
    clipForeignAccess: ['Diğer hesapların erişimi', 'Access for other accounts', 'Zugriff für andere Konten', 'Acceso de otras cuentas', 'Accès des autres comptes'],
    clipForeignAccessDesc: ['Başka hesaplardaki cihazlar da geçmişi görebilir.', 'Devices of other accounts may see the history too.', 'Auch Geräte anderer Konten dürfen den Verlauf sehen.', 'Los dispositivos de otras cuentas también pueden ver el historial.', 'Les appareils d\'autres comptes peuvent aussi voir l\'historique.'],
    fileManager: ['Dosya Yöneticisi', 'File Manager', 'Dateimanager', 'Gestor de archivos', 'Gestionnaire de fichiers'],
    screen: ['Ekran', 'Screen', 'Bildschirm', 'Pantalla', 'Écran'],
    audio: ['Ses', 'Audio', 'Audio', 'Audio', 'Audio'],
    audioShare: ['Sesi paylaş', 'Share audio', 'Audio teilen', 'Compartir audio', 'Partager l\'audio'],
    audioShareDesc: ['Bu cihazın sesi izleyen cihaza gönderilir.', 'This device\'s sound is sent to the viewing device.', 'Der Ton dieses Geräts wird an das zuschauende Gerät gesendet.', 'El sonido de este dispositivo se envía al dispositivo que lo ve.', 'Le son de cet appareil est envoyé à l\'appareil qui le regarde.'],
    capAudioNeedsMacos13: ['Ses paylaşımı bu sistemde kullanılamıyor.', 'Audio sharing is not available on this system.', 'Audiofreigabe ist auf diesem System nicht verfügbar.', 'Compartir audio no está disponible en este sistema.', 'Le partage audio n\'est pas disponible sur ce système.'],
    audioQuality: ['Ses kalitesi', 'Audio quality', 'Audioqualität', 'Calidad de audio', 'Qualité audio'],
    audioQualityDesc: ['Yüksek kalite daha fazla bant genişliği kullanır.', 'Higher quality uses more bandwidth.', 'Höhere Qualität braucht mehr Bandbreite.', 'Más calidad consume más ancho de banda.', 'Une qualité supérieure consomme plus de bande passante.'],
    'audioQuality.low': ['Düşük', 'Low', 'Niedrig', 'Baja', 'Basse'],
    'audioQuality.normal': ['Normal', 'Normal', 'Normal', 'Normal', 'Normale'],
    'audioQuality.high': ['Yüksek', 'High', 'Hoch', 'Alta', 'Haute'],
    audioMuteLocal: ['Yerel sesi kapat', 'Mute local sound', 'Lokalen Ton stummschalten', 'Silenciar el sonido local', 'Couper le son local'],
    audioMuteLocalDesc: ['Paylaşım sırasında bu cihazın hoparlörleri sessiz kalır.', 'This device\'s speakers stay silent while sharing.', 'Die Lautsprecher dieses Geräts bleiben beim Teilen stumm.', 'Los altavoces de este dispositivo se silencian mientras compartes.', 'Les haut-parleurs de cet appareil restent muets pendant le partage.'],
    audioPlayIncoming: ['Gelen sesi çal', 'Play incoming audio', 'Eingehenden Ton abspielen', 'Reproducir el audio entrante', 'Lire l\'audio entrant'],
    audioPlayIncomingDesc: ['Bağlandığınız cihazın sesi burada çalınır.', 'The sound of the device you connect to plays here.', 'Der Ton des verbundenen Geräts wird hier abgespielt.', 'El sonido del dispositivo al que te conectas se reproduce aquí.', 'Le son de l\'appareil auquel vous êtes connecté est lu ici.'],
    permissions: ['İzinler', 'Permissions', 'Berechtigungen', 'Permisos', 'Autorisations'],
    theme: ['Tema', 'Theme', 'Design', 'Tema', 'Thème'],
    fmEnabled: ['Dosya yöneticisi', 'File manager', 'Dateimanager', 'Gestor de archivos', 'Gestionnaire de fichiers'],
    fmEnabledDesc: ['Bağlı cihazlar paylaşılan klasörlere göz atabilir.', 'Connected devices can browse the shared folders.', 'Verbundene Geräte können die freigegebenen Ordner durchsuchen.', 'Los dispositivos conectados pueden explorar las carpetas compartidas.', 'Les appareils connectés peuvent parcourir les dossiers partagés.'],
    fmAllowUpload: ['Yüklemeye izin ver', 'Allow uploads', 'Hochladen erlauben', 'Permitir subidas', 'Autoriser l\'envoi'],
    fmAllowUploadDesc: ['Bağlı cihazlar bu cihaza dosya gönderebilir.', 'Connected devices can send files to this device.', 'Verbundene Geräte können Dateien an dieses Gerät senden.', 'Los dispositivos conectados pueden enviar archivos a este dispositivo.', 'Les appareils connectés peuvent envoyer des fichiers à cet appareil.'],
    fmDeleteMode: ['Silme biçimi', 'Deletion', 'Löschen', 'Eliminación', 'Suppression'],
    fmDeleteModeDesc: ['Uzak cihazdan silinen dosyalara ne olacağı.', 'What happens to files deleted from a remote device.', 'Was mit Dateien geschieht, die von einem entfernten Gerät gelöscht werden.', 'Qué ocurre con los archivos eliminados desde un dispositivo remoto.', 'Ce qu\'il advient des fichiers supprimés depuis un appareil distant.'],
    fmDeleteTrash: ['Çöp kutusuna taşı', 'Move to trash', 'In den Papierkorb', 'Mover a la papelera', 'Mettre à la corbeille'],
    fmDeletePermanent: ['Kalıcı olarak sil', 'Delete permanently', 'Endgültig löschen', 'Eliminar definitivamente', 'Supprimer définitivement'],
    fmDeleteDevice: ['Silmeye izin verme', 'Do not allow deleting', 'Löschen nicht erlauben', 'No permitir eliminar', 'Ne pas autoriser la suppression'],
    fmAccessScope: ['Erişim kapsamı', 'Access scope', 'Zugriffsbereich', 'Alcance del acceso', 'Étendue de l\'accès'],
    fmAccessScopeDesc: ['Uzak cihazların görebileceği klasörler.', 'Which folders remote devices may see.', 'Welche Ordner entfernte Geräte sehen dürfen.', 'Qué carpetas pueden ver los dispositivos remotos.', 'Les dossiers que les appareils distants peuvent voir.'],
    fmScopeRestricted: ['Yalnızca seçilen klasörler', 'Selected folders only', 'Nur ausgewählte Ordner', 'Solo las carpetas elegidas', 'Dossiers choisis uniquement'],
    fmScopeFull: ['Tüm disk', 'Whole disk', 'Gesamte Festplatte', 'Todo el disco', 'Disque entier'],
    fmShowExternal: ['Harici diskleri göster', 'Show external disks', 'Externe Laufwerke anzeigen', 'Mostrar discos externos', 'Afficher les disques externes'],
    fmShowExternalDesc: ['Takılı USB ve harici diskler listede görünür.', 'Attached USB and external disks appear in the list.', 'Angeschlossene USB- und externe Laufwerke erscheinen in der Liste.', 'Los discos USB y externos conectados aparecen en la lista.', 'Les disques USB et externes branchés apparaissent dans la liste.'],
    fmDenylist: ['Engellenen klasörler', 'Blocked folders', 'Gesperrte Ordner', 'Carpetas bloqueadas', 'Dossiers bloqués'],
    fmDenylistDesc: ['Bu klasörler hiçbir zaman gösterilmez.', 'These folders are never shown.', 'Diese Ordner werden nie angezeigt.', 'Estas carpetas no se muestran nunca.', 'Ces dossiers ne sont jamais affichés.'],
    fmRoots: ['Paylaşılan klasörler', 'Shared folders', 'Freigegebene Ordner', 'Carpetas compartidas', 'Dossiers partagés'],
    fmRootsDesc: ['Uzak cihazların açabileceği klasörler.', 'The folders remote devices can open.', 'Die Ordner, die entfernte Geräte öffnen können.', 'Las carpetas que pueden abrir los dispositivos remotos.', 'Les dossiers que les appareils distants peuvent ouvrir.'],
    fmRootsEmpty: ['Henüz paylaşılan klasör yok', 'No shared folders yet', 'Noch keine freigegebenen Ordner', 'Aún no hay carpetas compartidas', 'Aucun dossier partagé pour l\'instant'],
    fmListEmpty: ['Liste boş', 'The list is empty', 'Die Liste ist leer', 'La lista está vacía', 'La liste est vide'],
    fmAddFolder: ['Klasör ekle', 'Add folder', 'Ordner hinzufügen', 'Añadir carpeta', 'Ajouter un dossier'],
    fmPickFolder: ['Klasör seç', 'Choose folder', 'Ordner wählen', 'Elegir carpeta', 'Choisir un dossier'],
    fmSearchExclude: ['Aramada hariç tutulanlar', 'Excluded from search', 'Von der Suche ausgeschlossen', 'Excluidos de la búsqueda', 'Exclus de la recherche'],
    fmSearchExcludeDesc: ['Bu klasörler aramada taranmaz.', 'These folders are not searched.', 'Diese Ordner werden nicht durchsucht.', 'Estas carpetas no se incluyen en la búsqueda.', 'Ces dossiers ne sont pas parcourus par la recherche.'],
    fmSearchEmpty: ['Hariç tutulan klasör yok', 'No excluded folders', 'Keine ausgeschlossenen Ordner', 'No hay carpetas excluidas', 'Aucun dossier exclu'],
    fmSearchPlaceholder: ['Klasör adı, ör. node_modules', 'Folder name, e.g. node_modules', 'Ordnername, z. B. node_modules', 'Nombre de carpeta, p. ej. node_modules', 'Nom de dossier, p. ex. node_modules'],
    fmSearchExcludeExt: ['Hariç tutulan uzantılar', 'Excluded extensions', 'Ausgeschlossene Endungen', 'Extensiones excluidas', 'Extensions exclues'],
    fmSearchExcludeExtDesc: ['Bu uzantılara sahip dosyalar aramada gösterilmez.', 'Files with these extensions are left out of search results.', 'Dateien mit diesen Endungen erscheinen nicht in den Suchergebnissen.', 'Los archivos con estas extensiones no aparecen en los resultados.', 'Les fichiers portant ces extensions n\'apparaissent pas dans les résultats.'],
    fmSearchExtEmpty: ['Hariç tutulan uzantı yok', 'No excluded extensions', 'Keine ausgeschlossenen Endungen', 'No hay extensiones excluidas', 'Aucune extension exclue'],
    fmSearchExtPlaceholder: ['Uzantı, ör. tmp', 'Extension, e.g. tmp', 'Endung, z. B. tmp', 'Extensión, p. ej. tmp', 'Extension, p. ex. tmp'],
    fmAddExt: ['Uzantı ekle', 'Add extension', 'Endung hinzufügen', 'Añadir extensión', 'Ajouter une extension'],
    fmReset: ['Dosya yöneticisini sıfırla', 'Reset file manager', 'Dateimanager zurücksetzen', 'Restablecer el gestor de archivos', 'Réinitialiser le gestionnaire de fichiers'],
    fmResetDesc: ['Paylaşılan klasörler dışındaki ayarlar varsayılana döner.', 'Every setting except the shared folders returns to its default.', 'Alle Einstellungen außer den freigegebenen Ordnern werden zurückgesetzt.', 'Todos los ajustes salvo las carpetas compartidas vuelven a su valor predeterminado.', 'Tous les réglages sauf les dossiers partagés reprennent leur valeur par défaut.'],
    fmResetBtn: ['Sıfırla', 'Reset', 'Zurücksetzen', 'Restablecer', 'Réinitialiser'],
    deviceName: ['Cihaz adı', 'Device name', 'Gerätename', 'Nombre del dispositivo', 'Nom de l\'appareil'],
    deviceNameDesc: ['Diğer cihazlarda bu adla görünür.', 'Other devices see this device under this name.', 'Unter diesem Namen sehen andere Geräte dieses Gerät.', 'Otros dispositivos ven este dispositivo con este nombre.', 'Les autres appareils voient cet appareil sous ce nom.'],
    autoStart: ['Oturum açılınca başlat', 'Start at login', 'Bei der Anmeldung starten', 'Iniciar al iniciar sesión', 'Lancer à l\'ouverture de session'],
    autoStartDesc: ['Talvenor oturum açtığınızda arka planda başlar.', 'Talvenor starts in the background when you log in.', 'Talvenor startet bei der Anmeldung im Hintergrund.', 'Talvenor se inicia en segundo plano al iniciar sesión.', 'Talvenor démarre en arrière-plan à l\'ouverture de session.'],
    language: ['Dil', 'Language', 'Sprache', 'Idioma', 'Langue'],
    langAuto: ['Sistem dili', 'System language', 'Systemsprache', 'Idioma del sistema', 'Langue du système'],
    languageDesc: ['Arayüzün dili.', 'The language of the interface.', 'Die Sprache der Oberfläche.', 'El idioma de la interfaz.', 'La langue de l\'interface.'],
    autoUpdateCheck: ['Güncellemeleri otomatik denetle', 'Check for updates automatically', 'Automatisch nach Updates suchen', 'Buscar actualizaciones automáticamente', 'Rechercher les mises à jour automatiquement'],
    autoUpdateCheckDesc: ['Yeni bir sürüm çıktığında haber verilir.', 'You are told when a new version is out.', 'Du wirst benachrichtigt, wenn eine neue Version erscheint.', 'Se te avisa cuando sale una versión nueva.', 'Vous êtes prévenu lorsqu\'une nouvelle version paraît.'],
    appVersion: ['Uygulama sürümü', 'App version', 'App-Version', 'Versión de la app', 'Version de l\'application'],
    appVersionDesc: ['Sürüm {version}', 'Version {version}', 'Version {version}', 'Versión {version}', 'Version {version}'],
    checkForUpdates: ['Güncellemeleri denetle', 'Check for updates', 'Nach Updates suchen', 'Buscar actualizaciones', 'Rechercher des mises à jour'],
    checking: ['Denetleniyor…', 'Checking…', 'Wird geprüft…', 'Comprobando…', 'Vérification…'],
    wsPort: ['WebSocket portu', 'WebSocket port', 'WebSocket-Port', 'Puerto WebSocket', 'Port WebSocket'],
    wsPortDesc: ['Yerel ağdaki bağlantıların portu (varsayılan 8765).', 'The port for connections on the local network (default 8765).', 'Der Port für Verbindungen im lokalen Netzwerk (Standard 8765).', 'El puerto de las conexiones en la red local (predeterminado 8765).', 'Le port des connexions sur le réseau local (8765 par défaut).'],
    udpPort: ['UDP portu', 'UDP port', 'UDP-Port', 'Puerto UDP', 'Port UDP'],
    udpPortDesc: ['Cihaz keşfi için kullanılan port (varsayılan 8766).', 'The port used to discover devices (default 8766).', 'Der Port für die Gerätesuche (Standard 8766).', 'El puerto usado para descubrir dispositivos (predeterminado 8766).', 'Le port utilisé pour découvrir les appareils (8766 par défaut).'],
    discovery: ['Yerel ağda görünür ol', 'Visible on the local network', 'Im lokalen Netzwerk sichtbar', 'Visible en la red local', 'Visible sur le réseau local'],
    discoveryDesc: ['Aynı ağdaki cihazlar bu cihazı bulabilir.', 'Devices on the same network can find this device.', 'Geräte im selben Netzwerk können dieses Gerät finden.', 'Los dispositivos de la misma red pueden encontrar este dispositivo.', 'Les appareils du même réseau peuvent trouver cet appareil.'],
    wakeOnLan: ['Ağ üzerinden uyandırma', 'Wake on LAN', 'Wake-on-LAN', 'Activación por red', 'Réveil par le réseau'],
    'wakeOnLan.statusReady': ['Hazır', 'Ready', 'Bereit', 'Lista', 'Prêt'],
    'wakeOnLan.statusNotReady': ['Hazır değil', 'Not ready', 'Nicht bereit', 'No lista', 'Pas prêt'],
    'wakeOnLan.ready': ['Bu cihaz uykudayken ağ üzerinden uyandırılabilir.', 'This device can be woken over the network while it sleeps.', 'Dieses Gerät kann im Ruhezustand über das Netzwerk geweckt werden.', 'Este dispositivo puede activarse por red mientras está en reposo.', 'Cet appareil peut être réveillé par le réseau pendant sa veille.'],
    'wakeOnLan.readyPowerOn': ['Bu cihaz uykudayken veya kapalıyken ağ üzerinden uyandırılabilir.', 'This device can be woken over the network while it sleeps or is switched off.', 'Dieses Gerät kann im Ruhezustand oder ausgeschaltet über das Netzwerk geweckt werden.', 'Este dispositivo puede activarse por red en reposo o apagado.', 'Cet appareil peut être réveillé par le réseau en veille ou éteint.'],
    'wakeOnLan.device_wake_disabled': ['Ağ bağdaştırıcısının uyandırma özelliği kapalı.', 'Waking is switched off for the network adapter.', 'Das Wecken ist für den Netzwerkadapter ausgeschaltet.', 'La activación está desactivada en el adaptador de red.', 'Le réveil est désactivé pour la carte réseau.'],
    'wakeOnLan.womp_off': ['Sistem ayarlarında ağ erişimiyle uyandırma kapalı.', 'Wake for network access is off in the system settings.', 'Das Wecken bei Netzwerkzugriff ist in den Systemeinstellungen aus.', 'La activación por acceso a la red está desactivada en los ajustes del sistema.', 'Le réveil pour l\'accès réseau est désactivé dans les réglages du système.'],
    'wakeOnLan.no_adapter': ['Uyandırmayı destekleyen bir ağ bağdaştırıcısı yok.', 'No network adapter supports waking.', 'Kein Netzwerkadapter unterstützt das Wecken.', 'Ningún adaptador de red admite la activación.', 'Aucune carte réseau ne prend en charge le réveil.'],
    'wakeOnLan.unknown': ['Ağ bağdaştırıcılarının ayarları okunamadı.', 'The network adapters\' settings could not be read.', 'Die Einstellungen der Netzwerkadapter konnten nicht gelesen werden.', 'No se pudieron leer los ajustes de los adaptadores de red.', 'Les réglages des cartes réseau n\'ont pas pu être lus.'],
    preferWiredIce: ['Kablolu bağlantıyı tercih et', 'Prefer wired connection', 'Kabelverbindung bevorzugen', 'Preferir conexión por cable', 'Préférer la connexion filaire'],
    preferWiredIceDesc: ['Hem kablolu hem kablosuz ağ varken kablolu yol seçilir.', 'When both wired and wireless networks are up, the wired path is chosen.', 'Sind Kabel und WLAN verfügbar, wird der Kabelweg gewählt.', 'Si hay red por cable e inalámbrica, se elige el cable.', 'Quand le filaire et le sans-fil sont disponibles, le filaire est choisi.'],
    allowPairing: ['Eşleşmeye izin ver', 'Allow pairing', 'Kopplung erlauben', 'Permitir vinculación', 'Autoriser l\'appairage'],
    allowPairingDesc: ['Yeni cihazlar PIN ile eşleşebilir.', 'New devices can pair with the PIN.', 'Neue Geräte können sich per PIN koppeln.', 'Los dispositivos nuevos pueden vincularse con el PIN.', 'De nouveaux appareils peuvent s\'appairer avec le PIN.'],
    pinDuration: ['PIN süresi', 'PIN lifetime', 'PIN-Gültigkeit', 'Duración del PIN', 'Durée du PIN'],
    pinDurationDesc: ['Bu süre dolunca yeni bir PIN oluşturulur.', 'A new PIN is made when this time runs out.', 'Nach Ablauf dieser Zeit wird eine neue PIN erzeugt.', 'Al acabar este tiempo se genera un PIN nuevo.', 'Un nouveau PIN est créé à l\'expiration de ce délai.'],
    pinVisible: ['PIN\'i göster', 'Show the PIN', 'PIN anzeigen', 'Mostrar el PIN', 'Afficher le PIN'],
    pinVisibleDesc: ['PIN kenar çubuğunda görünür.', 'The PIN is shown in the sidebar.', 'Die PIN wird in der Seitenleiste angezeigt.', 'El PIN se muestra en la barra lateral.', 'Le PIN est affiché dans la barre latérale.'],
    bruteForce: ['Hatalı deneme sınırı', 'Failed attempt limit', 'Grenze für Fehlversuche', 'Límite de intentos fallidos', 'Limite de tentatives échouées'],
    bruteForceDesc: ['Bu kadar hatalı PIN denemesinden sonra cihaz engellenir.', 'A device is blocked after this many wrong PINs.', 'Nach so vielen falschen PINs wird ein Gerät gesperrt.', 'Un dispositivo se bloquea tras este número de PIN erróneos.', 'Un appareil est bloqué après ce nombre de PIN erronés.'],
    clearBlocks: ['Engelleri kaldır', 'Clear blocks', 'Sperren aufheben', 'Quitar bloqueos', 'Lever les blocages'],
    clearBlocksDesc: ['Hatalı PIN nedeniyle engellenen cihazlar yeniden deneyebilir.', 'Devices blocked for wrong PINs may try again.', 'Wegen falscher PINs gesperrte Geräte dürfen es erneut versuchen.', 'Los dispositivos bloqueados por PIN erróneos pueden volver a intentarlo.', 'Les appareils bloqués pour PIN erronés peuvent réessayer.'],
    clearBlocksBtn: ['Engelleri kaldır', 'Clear', 'Aufheben', 'Quitar', 'Lever'],
    clearBlocksDoneTitle: ['{count} engel kaldırıldı', '{count} block(s) cleared', '{count} Sperre(n) aufgehoben', '{count} bloqueo(s) eliminado(s)', '{count} blocage(s) levé(s)'],
    clearBlocksNoneTitle: ['Engellenen cihaz yok', 'No blocked devices', 'Keine gesperrten Geräte', 'No hay dispositivos bloqueados', 'Aucun appareil bloqué'],
    auditEnabled: ['Etkinlik kaydı', 'Activity log', 'Aktivitätsprotokoll', 'Registro de actividad', 'Journal d\'activité'],
    auditEnabledDesc: ['Girişler ve dosya işlemleri kaydedilir.', 'Logins and file actions are recorded.', 'Anmeldungen und Dateiaktionen werden protokolliert.', 'Se registran los accesos y las acciones con archivos.', 'Les connexions et les actions sur les fichiers sont enregistrées.'],
    auditSize: ['Kayıt boyutu', 'Log size', 'Protokollgröße', 'Tamaño del registro', 'Taille du journal'],
    auditSizeDesc: ['Kayıt dosyası şu an {size}.', 'The log file is {size} now.', 'Die Protokolldatei ist jetzt {size} groß.', 'El archivo de registro ocupa ahora {size}.', 'Le fichier journal fait actuellement {size}.'],
    auditClear: ['Kaydı temizle', 'Clear log', 'Protokoll leeren', 'Borrar registro', 'Effacer le journal'],
    auditClearDesc: ['Tüm etkinlik kayıtları silinir.', 'Every activity record is deleted.', 'Alle Aktivitätseinträge werden gelöscht.', 'Se eliminan todos los registros de actividad.', 'Tous les enregistrements d\'activité sont supprimés.'],
    auditClearBtn: ['Temizle', 'Clear', 'Leeren', 'Borrar', 'Effacer'],
    auditClearConfirmTitle: ['Etkinlik kaydı temizlensin mi?', 'Clear the activity log?', 'Aktivitätsprotokoll leeren?', '¿Borrar el registro de actividad?', 'Effacer le journal d\'activité ?'],
    auditClearConfirmBody: ['Tüm cihazların kayıtları kalıcı olarak silinir.', 'The records of every device are deleted permanently.', 'Die Einträge aller Geräte werden dauerhaft gelöscht.', 'Los registros de todos los dispositivos se eliminan para siempre.', 'Les enregistrements de tous les appareils sont supprimés définitivement.'],
    auditCleared: ['Etkinlik kaydı temizlendi', 'Activity log cleared', 'Aktivitätsprotokoll geleert', 'Registro de actividad borrado', 'Journal d\'activité effacé'],
    auditVerify: ['Bütünlük denetimi', 'Integrity check', 'Integritätsprüfung', 'Comprobación de integridad', 'Contrôle d\'intégrité'],
    auditVerifyOkDesc: ['Kayıtlar değiştirilmemiş.', 'The records have not been altered.', 'Die Einträge wurden nicht verändert.', 'Los registros no se han alterado.', 'Les enregistrements n\'ont pas été modifiés.'],
    auditVerifyOn: ['Denetim açık', 'Check is on', 'Prüfung aktiv', 'Comprobación activada', 'Contrôle activé'],
    auditVerifyUnavailable: ['Denetim kullanılamıyor', 'Check unavailable', 'Prüfung nicht verfügbar', 'Comprobación no disponible', 'Contrôle indisponible'],
    auditVerifyKeyChanged: ['Anahtar değişti, eski kayıtlar denetlenemez', 'The key changed; older records cannot be checked', 'Der Schlüssel hat sich geändert; ältere Einträge sind nicht prüfbar', 'La clave cambió; los registros antiguos no se pueden comprobar', 'La clé a changé ; les anciens enregistrements ne peuvent être contrôlés'],
    auditKeyUnavailable: ['Kayıt anahtarı okunamadı.', 'The log key could not be read.', 'Der Protokollschlüssel konnte nicht gelesen werden.', 'No se pudo leer la clave del registro.', 'La clé du journal n\'a pas pu être lue.'],
    auditKeyChanged: ['Kayıt anahtarı değişti.', 'The log key has changed.', 'Der Protokollschlüssel hat sich geändert.', 'La clave del registro ha cambiado.', 'La clé du journal a changé.'],
    groupPairing: ['Eşleşme', 'Pairing', 'Kopplung', 'Vinculación', 'Appairage'],
    groupAudit: ['Etkinlik kaydı', 'Activity log', 'Aktivitätsprotokoll', 'Registro de actividad', 'Journal d\'activité'],
    quality: ['Varsayılan kalite', 'Default quality', 'Standardqualität', 'Calidad predeterminada', 'Qualité par défaut'],
    qualityDesc: ['Yeni bağlantıların görüntü kalitesi (%{percent}).', 'Picture quality of new connections ({percent}%).', 'Bildqualität neuer Verbindungen ({percent} %).', 'Calidad de imagen de las conexiones nuevas ({percent} %).', 'Qualité d\'image des nouvelles connexions ({percent} %).'],
    fps: ['Kare hızı', 'Frame rate', 'Bildrate', 'Fotogramas por segundo', 'Images par seconde'],
    fpsDesc: ['Yeni bağlantılarda saniyedeki en fazla kare ({n}).', 'The most frames per second for new connections ({n}).', 'Höchstens so viele Bilder pro Sekunde bei neuen Verbindungen ({n}).', 'Máximo de fotogramas por segundo en conexiones nuevas ({n}).', 'Nombre maximal d\'images par seconde des nouvelles connexions ({n}).'],
    accurateColors: ['Doğru renkler', 'Accurate colours', 'Genaue Farben', 'Colores precisos', 'Couleurs fidèles'],
    accurateColorsDesc: ['Renkler daha doğru, görüntü biraz daha ağır.', 'Truer colours at a slightly higher cost.', 'Treuere Farben bei etwas höherem Aufwand.', 'Colores más fieles con un coste algo mayor.', 'Des couleurs plus fidèles pour un coût un peu plus élevé.'],
    forceJpeg: ['JPEG kullan', 'Use JPEG', 'JPEG verwenden', 'Usar JPEG', 'Utiliser JPEG'],
    forceJpegDesc: ['Video kodlayıcı yerine tek tek JPEG kareler gönderilir.', 'Single JPEG frames are sent instead of video.', 'Statt Video werden einzelne JPEG-Bilder gesendet.', 'Se envían fotogramas JPEG sueltos en lugar de vídeo.', 'Des images JPEG isolées sont envoyées au lieu de la vidéo.'],
    viewerEngine: ['Görüntüleyici', 'Viewer', 'Anzeige', 'Visor', 'Visionneuse'],
    viewerEngineDesc: ['Uzak ekranı gösteren motor.', 'The engine that shows the remote screen.', 'Die Technik, die den entfernten Bildschirm zeigt.', 'El motor que muestra la pantalla remota.', 'Le moteur qui affiche l\'écran distant.'],
    'viewerEngine.standard': ['Standart', 'Standard', 'Standard', 'Estándar', 'Standard'],
    'viewerEngine.native': ['Yerel', 'Native', 'Nativ', 'Nativo', 'Natif'],
    'viewerEngine.nativeMissing': ['Yerel görüntüleyici bulunamadı; standart kullanılıyor.', 'The native viewer is missing; the standard one is used.', 'Die native Anzeige fehlt; die Standardanzeige wird verwendet.', 'Falta el visor nativo; se usa el estándar.', 'La visionneuse native est absente ; la standard est utilisée.'],
    viewerGpu: ['Yüksek performanslı GPU', 'High-performance GPU', 'Leistungsstarke GPU', 'GPU de alto rendimiento', 'GPU haute performance'],
    viewerGpuDesc: ['Görüntüleyici varsa güçlü ekran kartını kullanır.', 'The viewer uses the stronger graphics card where there is one.', 'Die Anzeige nutzt die stärkere Grafikkarte, falls vorhanden.', 'El visor usa la tarjeta gráfica más potente si existe.', 'La visionneuse utilise la carte graphique la plus puissante si elle existe.'],
    viewerAdaptiveFps: ['Uyarlanır kare hızı', 'Adaptive frame rate', 'Adaptive Bildrate', 'Fotogramas adaptativos', 'Fréquence adaptative'],
    viewerAdaptiveFpsDesc: ['Bağlantı zayıfladığında kare hızı düşürülür.', 'The frame rate drops when the connection weakens.', 'Die Bildrate sinkt, wenn die Verbindung schwächer wird.', 'La frecuencia baja cuando la conexión se debilita.', 'La fréquence baisse quand la connexion faiblit.'],
    transportMode: ['Aktarım yolu', 'Transport', 'Übertragungsweg', 'Transporte', 'Transport'],
    transportModeDesc: ['Görüntünün hangi kanaldan gönderileceği.', 'Which channel carries the picture.', 'Über welchen Kanal das Bild übertragen wird.', 'Qué canal transporta la imagen.', 'Le canal qui transporte l\'image.'],
    'transportMode.auto': ['Otomatik', 'Automatic', 'Automatisch', 'Automático', 'Automatique'],
    'transportMode.dc': ['Veri kanalı', 'Data channel', 'Datenkanal', 'Canal de datos', 'Canal de données'],
    'transportMode.vt': ['Video kanalı', 'Video track', 'Videospur', 'Pista de vídeo', 'Piste vidéo'],
    encoderCap: ['Kodlayıcı sınırı', 'Encoder limit', 'Encoder-Grenze', 'Límite de codificadores', 'Limite d\'encodeurs'],
    encoderCapDesc: ['Aynı anda çalışan kodlayıcı sayısı.', 'How many encoders run at the same time.', 'Wie viele Encoder gleichzeitig laufen.', 'Cuántos codificadores funcionan a la vez.', 'Combien d\'encodeurs fonctionnent en même temps.'],
    'encoderCap.adaptive': ['Uyarlanır', 'Adaptive', 'Adaptiv', 'Adaptativo', 'Adaptatif'],
    'encoderCap.fixed': ['Sabit', 'Fixed', 'Fest', 'Fijo', 'Fixe'],
    encoderCapCount: ['Kodlayıcı sayısı', 'Number of encoders', 'Anzahl der Encoder', 'Número de codificadores', 'Nombre d\'encodeurs'],
    encoderCapCountDesc: ['Sabit sınırda en fazla {n} kodlayıcı.', 'At most {n} encoders with a fixed limit.', 'Höchstens {n} Encoder bei fester Grenze.', 'Como máximo {n} codificadores con límite fijo.', 'Au plus {n} encodeurs avec une limite fixe.'],
    encoderCrop: ['Kırpılmış görüntüler', 'Cropped views', 'Zugeschnittene Ansichten', 'Vistas recortadas', 'Vues recadrées'],
    encoderCropDesc: ['Bir ekranın farklı bölümlerini izleyenler için kodlama.', 'Encoding for viewers watching different parts of one screen.', 'Kodierung für Zuschauer verschiedener Teile eines Bildschirms.', 'Codificación para quienes ven partes distintas de una pantalla.', 'Encodage pour les spectateurs de parties différentes d\'un écran.'],
    'encoderCrop.perCrop': ['Her kırpma için ayrı', 'One per crop', 'Eine je Ausschnitt', 'Uno por recorte', 'Un par recadrage'],
    'encoderCrop.shared': ['Ortak', 'Shared', 'Gemeinsam', 'Compartido', 'Partagé'],
    permissionGranted: ['Verildi', 'Granted', 'Erteilt', 'Concedido', 'Accordée'],
    permissionRequired: ['Gerekli', 'Required', 'Erforderlich', 'Necesario', 'Requise'],
    permissionUnknown: ['Bilinmiyor', 'Unknown', 'Unbekannt', 'Desconocido', 'Inconnue'],
    grantPermission: ['İzin ver', 'Grant', 'Erteilen', 'Conceder', 'Accorder'],
    permissionsNone: ['Bu sistemde izin gerekmiyor', 'No permissions are needed on this system', 'Auf diesem System sind keine Berechtigungen nötig', 'Este sistema no necesita permisos', 'Aucune autorisation n\'est nécessaire sur ce système'],
    reopenWizard: ['İzin rehberi', 'Permission guide', 'Berechtigungsassistent', 'Guía de permisos', 'Guide des autorisations'],
    reopenWizardDesc: ['İzinleri adım adım yeniden gözden geçirin.', 'Go through the permissions step by step again.', 'Die Berechtigungen noch einmal Schritt für Schritt durchgehen.', 'Repasa los permisos paso a paso de nuevo.', 'Repassez les autorisations pas à pas.'],
    reopenWizardBtn: ['Rehberi aç', 'Open guide', 'Assistent öffnen', 'Abrir guía', 'Ouvrir le guide'],
    appearance: ['Görünüm', 'Appearance', 'Darstellung', 'Apariencia', 'Apparence'],
    themeDesc: ['Açık, koyu veya sistemle aynı.', 'Light, dark or the same as the system.', 'Hell, dunkel oder wie das System.', 'Claro, oscuro o igual que el sistema.', 'Clair, sombre ou comme le système.'],
    themeDark: ['Koyu', 'Dark', 'Dunkel', 'Oscuro', 'Sombre'],
    themeLight: ['Açık', 'Light', 'Hell', 'Claro', 'Clair'],
    themeSystem: ['Sistem', 'System', 'System', 'Sistema', 'Système'],
    accentColor: ['Vurgu rengi', 'Accent colour', 'Akzentfarbe', 'Color de acento', 'Couleur d\'accent'],
    accentColorDesc: ['Düğmelerde ve seçimlerde kullanılan renk.', 'The colour of buttons and selections.', 'Die Farbe von Schaltflächen und Auswahlen.', 'El color de los botones y las selecciones.', 'La couleur des boutons et des sélections.'],
    trayIcon: ['Durum simgesi', 'Status icon', 'Statussymbol', 'Icono de estado', 'Icône d\'état'],
    trayIconDesc: ['Durum çubuğundaki simgenin hangi bağlantıları göstereceği.', 'Which connections the status bar icon shows.', 'Welche Verbindungen das Statussymbol anzeigt.', 'Qué conexiones muestra el icono de la barra de estado.', 'Les connexions que montre l\'icône de la barre d\'état.'],
    trayIconAll: ['Tüm bağlantılar', 'All connections', 'Alle Verbindungen', 'Todas las conexiones', 'Toutes les connexions'],
    trayIconIncoming: ['Yalnızca gelen bağlantılar', 'Incoming connections only', 'Nur eingehende Verbindungen', 'Solo conexiones entrantes', 'Connexions entrantes uniquement'],
    default: ['Varsayılana dön', 'Back to default', 'Auf Standard zurücksetzen', 'Volver al valor predeterminado', 'Revenir à la valeur par défaut'],
    '1min': ['1 dakika', '1 minute', '1 Minute', '1 minuto', '1 minute'],
    '3min': ['3 dakika', '3 minutes', '3 Minuten', '3 minutos', '3 minutes'],
    '5min': ['5 dakika', '5 minutes', '5 Minuten', '5 minutos', '5 minutes'],
    '10min': ['10 dakika', '10 minutes', '10 Minuten', '10 minutos', '10 minutes'],
  });

  group('toast', {
    pinCopied: ['PIN kopyalandı', 'PIN copied', 'PIN kopiert', 'PIN copiado', 'PIN copié'],
    idCopied: ['ID kopyalandı', 'ID copied', 'ID kopiert', 'ID copiado', 'ID copié'],
    pinRefreshed: ['Yeni PIN oluşturuldu', 'New PIN created', 'Neue PIN erstellt', 'Nuevo PIN creado', 'Nouveau PIN créé'],
    deviceRenamed: ['Cihaz yeniden adlandırıldı', 'Device renamed', 'Gerät umbenannt', 'Dispositivo renombrado', 'Appareil renommé'],
    deviceRemoved: ['Cihaz kaldırıldı', 'Device removed', 'Gerät entfernt', 'Dispositivo quitado', 'Appareil retiré'],
    settingsReset: ['Ayarlar sıfırlandı', 'Settings reset', 'Einstellungen zurückgesetzt', 'Ajustes restablecidos', 'Réglages réinitialisés'],
    portRestart: ['Port değişikliği yeniden başlatmadan sonra geçerli olur', 'The port change applies after a restart', 'Die Portänderung gilt nach einem Neustart', 'El cambio de puerto se aplica tras reiniciar', 'Le changement de port s\'applique après un redémarrage'],
    connectionFailed: ['Bağlantı kurulamadı', 'Connection failed', 'Verbindung fehlgeschlagen', 'No se pudo conectar', 'Échec de la connexion'],
    connectionCancelled: ['Bağlantı iptal edildi', 'Connection cancelled', 'Verbindung abgebrochen', 'Conexión cancelada', 'Connexion annulée'],
    connectionSuccess: ['Bağlantı kuruldu', 'Connected', 'Verbunden', 'Conectado', 'Connecté'],
    connectionTimeout: ['Bağlantı zaman aşımına uğradı', 'The connection timed out', 'Zeitüberschreitung der Verbindung', 'Se agotó el tiempo de conexión', 'La connexion a expiré'],
    connectionRejected: ['Bağlantı isteği reddedildi', 'The connection request was rejected', 'Die Verbindungsanfrage wurde abgelehnt', 'Se rechazó la solicitud de conexión', 'La demande de connexion a été refusée'],
    hostOutdated: ['Diğer cihazın Talvenor sürümü çok eski', 'The other device runs too old a version of Talvenor', 'Das andere Gerät nutzt eine zu alte Talvenor-Version', 'El otro dispositivo usa una versión de Talvenor demasiado antigua', 'L\'autre appareil utilise une version de Talvenor trop ancienne'],
    deviceOffline: ['Cihaz çevrimdışı', 'The device is offline', 'Das Gerät ist offline', 'El dispositivo está sin conexión', 'L\'appareil est hors ligne'],
    targetFull: ['Cihaz başka bağlantı kabul etmiyor', 'The device accepts no more connections', 'Das Gerät nimmt keine weiteren Verbindungen an', 'El dispositivo no acepta más conexiones', 'L\'appareil n\'accepte plus de connexions'],
    noResponse: ['Cihaz yanıt vermedi', 'The device did not answer', 'Das Gerät hat nicht geantwortet', 'El dispositivo no respondió', 'L\'appareil n\'a pas répondu'],
    signalingDown: ['Bağlantı sunucusuna ulaşılamıyor', 'The connection server cannot be reached', 'Der Verbindungsserver ist nicht erreichbar', 'No se puede acceder al servidor de conexión', 'Le serveur de connexion est injoignable'],
    connectionChannel: ['Bağlantı kanalı açılamadı', 'The connection channel could not be opened', 'Der Verbindungskanal konnte nicht geöffnet werden', 'No se pudo abrir el canal de conexión', 'Le canal de connexion n\'a pas pu s\'ouvrir'],
    windowOpenFailed: ['Görüntüleme penceresi açılamadı', 'The viewer window could not be opened', 'Das Anzeigefenster konnte nicht geöffnet werden', 'No se pudo abrir la ventana del visor', 'La fenêtre de visualisation n\'a pas pu s\'ouvrir'],
    connectFailedCode: ['Bağlantı kurulamadı ({code})', 'Connection failed ({code})', 'Verbindung fehlgeschlagen ({code})', 'No se pudo conectar ({code})', 'Échec de la connexion ({code})'],
    vpnJoined: ['{name} ağına katıldınız', 'You joined the network of {name}', 'Du bist dem Netzwerk von {name} beigetreten', 'Te has unido a la red de {name}', 'Vous avez rejoint le réseau de {name}'],
    vpnLeft: ['VPN ağından ayrıldınız', 'You left the VPN network', 'Du hast das VPN-Netzwerk verlassen', 'Has salido de la red VPN', 'Vous avez quitté le réseau VPN'],
    vpnCut: ['VPN bağlantısı kesildi', 'The VPN connection was cut', 'Die VPN-Verbindung wurde getrennt', 'Se cortó la conexión VPN', 'La connexion VPN a été coupée'],
    vpnRejected: ['VPN isteği reddedildi', 'The VPN request was rejected', 'Die VPN-Anfrage wurde abgelehnt', 'Se rechazó la solicitud VPN', 'La demande VPN a été refusée'],
    vpnNotAvailable: ['VPN bu cihazda kullanılamıyor', 'VPN is not available on this device', 'VPN ist auf diesem Gerät nicht verfügbar', 'La VPN no está disponible en este dispositivo', 'Le VPN n\'est pas disponible sur cet appareil'],
    vpnSessionExists: ['Bu cihazla zaten bir VPN oturumu var', 'There is already a VPN session with this device', 'Mit diesem Gerät besteht bereits eine VPN-Sitzung', 'Ya hay una sesión VPN con este dispositivo', 'Une session VPN existe déjà avec cet appareil'],
    vpnActiveElsewhere: ['VPN başka bir cihazla kullanılıyor', 'The VPN is in use with another device', 'Das VPN wird mit einem anderen Gerät verwendet', 'La VPN está en uso con otro dispositivo', 'Le VPN est utilisé avec un autre appareil'],
    vpnNotInstalled: ['VPN modülü kurulu değil', 'The VPN module is not installed', 'Das VPN-Modul ist nicht installiert', 'El módulo VPN no está instalado', 'Le module VPN n\'est pas installé'],
    vpnHelperOutdated: ['VPN yardımcısının güncellenmesi gerekiyor', 'The VPN helper needs an update', 'Der VPN-Helfer muss aktualisiert werden', 'El asistente VPN necesita una actualización', 'L\'assistant VPN doit être mis à jour'],
    vpnHelperBroken: ['VPN yardımcısının onarılması gerekiyor', 'The VPN helper needs a repair', 'Der VPN-Helfer muss repariert werden', 'El asistente VPN necesita una reparación', 'L\'assistant VPN doit être réparé'],
    vpnHelperBusy: ['VPN yardımcısı meşgul, biraz sonra deneyin', 'The VPN helper is busy; try again shortly', 'Der VPN-Helfer ist beschäftigt; versuche es gleich noch einmal', 'El asistente VPN está ocupado; inténtalo en breve', 'L\'assistant VPN est occupé ; réessayez sous peu'],
    vpnPeerNotInstalled: ['Diğer cihazda VPN modülü kurulu değil', 'The VPN module is not installed on the other device', 'Auf dem anderen Gerät ist das VPN-Modul nicht installiert', 'El otro dispositivo no tiene instalado el módulo VPN', 'Le module VPN n\'est pas installé sur l\'autre appareil'],
    vpnPeerNeedsRepair: ['Diğer cihazdaki VPN modülünün onarılması gerekiyor', 'The VPN module on the other device needs a repair', 'Das VPN-Modul auf dem anderen Gerät muss repariert werden', 'El módulo VPN del otro dispositivo necesita una reparación', 'Le module VPN de l\'autre appareil doit être réparé'],
    vpnPeerBusy: ['Diğer cihazın VPN\'i meşgul', 'The other device\'s VPN is busy', 'Das VPN des anderen Geräts ist beschäftigt', 'La VPN del otro dispositivo está ocupada', 'Le VPN de l\'autre appareil est occupé'],
    vpnNotReadyRemote: ['Diğer cihazda VPN hazır değil', 'The VPN is not ready on the other device', 'Das VPN ist auf dem anderen Gerät nicht bereit', 'La VPN no está lista en el otro dispositivo', 'Le VPN n\'est pas prêt sur l\'autre appareil'],
    vpnPeerOutdated: ['Diğer cihazın Talvenor sürümü VPN için çok eski', 'The other device\'s Talvenor is too old for the VPN', 'Talvenor auf dem anderen Gerät ist für das VPN zu alt', 'El Talvenor del otro dispositivo es demasiado antiguo para la VPN', 'Le Talvenor de l\'autre appareil est trop ancien pour le VPN'],
  });

  group('devices', {
    permVpnInternet: ['İnternet paylaşımı', 'Internet sharing', 'Internetfreigabe', 'Compartir internet', 'Partage d\'Internet'],
    permVpnInternetDesc: ['Bu cihaz VPN üzerinden internetinizi kullanabilir.', 'This device may use your internet through the VPN.', 'Dieses Gerät darf dein Internet über das VPN nutzen.', 'Este dispositivo puede usar tu internet a través de la VPN.', 'Cet appareil peut utiliser votre Internet via le VPN.'],
    title: ['Cihazlar', 'Devices', 'Geräte', 'Dispositivos', 'Appareils'],
    ipAddress: ['IP adresi', 'IP address', 'IP-Adresse', 'Dirección IP', 'Adresse IP'],
    pairedAt: ['Eşleşme tarihi', 'Paired on', 'Gekoppelt am', 'Vinculado el', 'Appairé le'],
    lastConnection: ['Son bağlantı', 'Last connection', 'Letzte Verbindung', 'Última conexión', 'Dernière connexion'],
    connectionCount: ['Bağlantı sayısı', 'Connections', 'Verbindungen', 'Conexiones', 'Connexions'],
    rename: ['Yeniden adlandır', 'Rename', 'Umbenennen', 'Renombrar', 'Renommer'],
    tabGeneral: ['Genel', 'General', 'Allgemein', 'General', 'Général'],
    tabActivity: ['Etkinlik', 'Activity', 'Aktivität', 'Actividad', 'Activité'],
    groupInfo: ['Bilgiler', 'Details', 'Details', 'Detalles', 'Détails'],
    groupPerms: ['İzinler', 'Permissions', 'Berechtigungen', 'Permisos', 'Autorisations'],
    permFm: ['Dosya yöneticisi', 'File manager', 'Dateimanager', 'Gestor de archivos', 'Gestionnaire de fichiers'],
    permFmDesc: ['Bu cihaz paylaşılan klasörlerinize göz atabilir.', 'This device may browse your shared folders.', 'Dieses Gerät darf deine freigegebenen Ordner durchsuchen.', 'Este dispositivo puede explorar tus carpetas compartidas.', 'Cet appareil peut parcourir vos dossiers partagés.'],
    permFmHostOff: ['Dosya yöneticisi bu cihazda kapalı.', 'The file manager is off on this device.', 'Der Dateimanager ist auf diesem Gerät aus.', 'El gestor de archivos está desactivado en este dispositivo.', 'Le gestionnaire de fichiers est désactivé sur cet appareil.'],
    permClipboard: ['Pano', 'Clipboard', 'Zwischenablage', 'Portapapeles', 'Presse-papiers'],
    permClipboardDesc: ['Bu cihazla pano paylaşılır.', 'The clipboard is shared with this device.', 'Die Zwischenablage wird mit diesem Gerät geteilt.', 'El portapapeles se comparte con este dispositivo.', 'Le presse-papiers est partagé avec cet appareil.'],
    permClipboardHostOff: ['Pano paylaşımı bu cihazda kapalı.', 'Clipboard sharing is off on this device.', 'Das Teilen der Zwischenablage ist auf diesem Gerät aus.', 'Compartir el portapapeles está desactivado en este dispositivo.', 'Le partage du presse-papiers est désactivé sur cet appareil.'],
    permClipHistOwnOnly: ['Geçmiş yalnızca kendi cihazlarınızla paylaşılır.', 'The history is shared with your own devices only.', 'Der Verlauf wird nur mit deinen eigenen Geräten geteilt.', 'El historial solo se comparte con tus dispositivos.', 'L\'historique n\'est partagé qu\'avec vos appareils.'],
    permClipHistOff: ['Pano geçmişi bu cihazda kapalı.', 'The clipboard history is off on this device.', 'Der Verlauf ist auf diesem Gerät aus.', 'El historial del portapapeles está desactivado en este dispositivo.', 'L\'historique du presse-papiers est désactivé sur cet appareil.'],
    permClipHistShareOff: ['Geçmiş paylaşımı bu cihazda kapalı.', 'History sharing is off on this device.', 'Das Teilen des Verlaufs ist auf diesem Gerät aus.', 'Compartir el historial está desactivado en este dispositivo.', 'Le partage de l\'historique est désactivé sur cet appareil.'],
    permClipHistNeedsClipboard: ['Önce pano iznini açın.', 'Turn on the clipboard permission first.', 'Schalte zuerst die Zwischenablage-Berechtigung ein.', 'Activa primero el permiso del portapapeles.', 'Activez d\'abord l\'autorisation du presse-papiers.'],
    permClipboardHistory: ['Pano geçmişi', 'Clipboard history', 'Verlauf der Zwischenablage', 'Historial del portapapeles', 'Historique du presse-papiers'],
    permClipboardHistoryDesc: ['Bu cihaz pano geçmişinizi görebilir.', 'This device may see your clipboard history.', 'Dieses Gerät darf deinen Verlauf sehen.', 'Este dispositivo puede ver tu historial del portapapeles.', 'Cet appareil peut voir votre historique du presse-papiers.'],
    permVpn: ['VPN', 'VPN', 'VPN', 'VPN', 'VPN'],
    permVpnDesc: ['Bu cihaz ağınıza VPN ile katılabilir.', 'This device may join your network through the VPN.', 'Dieses Gerät darf deinem Netzwerk per VPN beitreten.', 'Este dispositivo puede unirse a tu red mediante la VPN.', 'Cet appareil peut rejoindre votre réseau via le VPN.'],
    remove: ['Cihazı kaldır', 'Remove device', 'Gerät entfernen', 'Quitar dispositivo', 'Retirer l\'appareil'],
    emptyTitle: ['Eşleşmiş cihaz yok', 'No paired devices', 'Keine gekoppelten Geräte', 'No hay dispositivos vinculados', 'Aucun appareil appairé'],
    emptyDesc: ['Bir cihazı PIN veya QR kod ile eşleştirin.', 'Pair a device with the PIN or the QR code.', 'Kopple ein Gerät per PIN oder QR-Code.', 'Vincula un dispositivo con el PIN o el código QR.', 'Appairez un appareil avec le PIN ou le QR code.'],
    startPairing: ['Eşleşmeyi başlat', 'Start pairing', 'Kopplung starten', 'Iniciar vinculación', 'Lancer l\'appairage'],
    connected: ['Bağlı', 'Connected', 'Verbunden', 'Conectado', 'Connecté'],
    pairingPending: ['Eşleşme bekleniyor', 'Pairing pending', 'Kopplung ausstehend', 'Vinculación pendiente', 'Appairage en attente'],
    cloudLinked: ['Hesapla eşitlendi', 'Synced with the account', 'Mit dem Konto synchronisiert', 'Sincronizado con la cuenta', 'Synchronisé avec le compte'],
    syncNow: ['Şimdi eşitle', 'Sync now', 'Jetzt synchronisieren', 'Sincronizar ahora', 'Synchroniser maintenant'],
    syncNever: ['Hiç eşitlenmedi', 'Never synced', 'Nie synchronisiert', 'Nunca sincronizado', 'Jamais synchronisé'],
    syncJustNow: ['Az önce eşitlendi', 'Synced just now', 'Gerade synchronisiert', 'Sincronizado hace un momento', 'Synchronisé à l\'instant'],
    syncMinAgo: ['{n} dk önce eşitlendi', 'Synced {n} min ago', 'Vor {n} Min. synchronisiert', 'Sincronizado hace {n} min', 'Synchronisé il y a {n} min'],
    syncHoursAgo: ['{n} saat önce eşitlendi', 'Synced {n} hours ago', 'Vor {n} Std. synchronisiert', 'Sincronizado hace {n} horas', 'Synchronisé il y a {n} h'],
    syncDaysAgo: ['{n} gün önce eşitlendi', 'Synced {n} days ago', 'Vor {n} Tagen synchronisiert', 'Sincronizado hace {n} días', 'Synchronisé il y a {n} jours'],
  });

  group('tray', {
    pairingPin: ['Eşleşme PIN\'i', 'Pairing PIN', 'Kopplungs-PIN', 'PIN de vinculación', 'PIN d\'appairage'],
    remoteConnect: ['Uzak bağlantı', 'Remote connection', 'Fernverbindung', 'Conexión remota', 'Connexion à distance'],
    qrHint: ['Eşleşmek için tarayın', 'Scan to pair', 'Zum Koppeln scannen', 'Escanea para vincular', 'Scannez pour appairer'],
    pairedDevices: ['Eşleşmiş cihazlar', 'Paired devices', 'Gekoppelte Geräte', 'Dispositivos vinculados', 'Appareils appairés'],
    displays: ['Ekranlar', 'Displays', 'Bildschirme', 'Pantallas', 'Écrans'],
    displayBuiltin: ['Dahili ekran', 'Built-in display', 'Integrierter Bildschirm', 'Pantalla integrada', 'Écran intégré'],
    displayExternal: ['Harici ekran', 'External display', 'Externer Bildschirm', 'Pantalla externa', 'Écran externe'],
    muteTip: ['Sesi kapat', 'Mute', 'Stummschalten', 'Silenciar', 'Couper le son'],
    unmuteTip: ['Sesi aç', 'Unmute', 'Ton einschalten', 'Activar sonido', 'Rétablir le son'],
    noDevices: ['Eşleşmiş cihaz yok', 'No paired devices', 'Keine gekoppelten Geräte', 'No hay dispositivos vinculados', 'Aucun appareil appairé'],
    openApp: ['Talvenor\'u aç', 'Open Talvenor', 'Talvenor öffnen', 'Abrir Talvenor', 'Ouvrir Talvenor'],
    quit: ['Çıkış', 'Quit', 'Beenden', 'Salir', 'Quitter'],
    close: ['Kapat', 'Close', 'Schließen', 'Cerrar', 'Fermer'],
  });

  group('update', {
    availableTitle: ['Güncelleme var', 'Update available', 'Update verfügbar', 'Actualización disponible', 'Mise à jour disponible'],
    versionBadge: ['Sürüm {version}', 'Version {version}', 'Version {version}', 'Versión {version}', 'Version {version}'],
    availableBody: ['Talvenor {version} indirilmeye hazır.', 'Talvenor {version} is ready to download.', 'Talvenor {version} steht zum Herunterladen bereit.', 'Talvenor {version} está lista para descargar.', 'Talvenor {version} est prêt à être téléchargé.'],
    later: ['Sonra', 'Later', 'Später', 'Más tarde', 'Plus tard'],
    install: ['Yükle', 'Install', 'Installieren', 'Instalar', 'Installer'],
    upToDateTitle: ['Talvenor güncel', 'Talvenor is up to date', 'Talvenor ist aktuell', 'Talvenor está al día', 'Talvenor est à jour'],
    upToDateBody: ['En son sürümü kullanıyorsunuz ({version}).', 'You are using the latest version ({version}).', 'Du verwendest die neueste Version ({version}).', 'Estás usando la última versión ({version}).', 'Vous utilisez la dernière version ({version}).'],
    failedTitle: ['Güncelleme başarısız', 'Update failed', 'Update fehlgeschlagen', 'La actualización falló', 'Échec de la mise à jour'],
    failedBody: ['Güncelleme yüklenemedi. Daha sonra yeniden deneyin.', 'The update could not be installed. Try again later.', 'Das Update konnte nicht installiert werden. Versuche es später erneut.', 'No se pudo instalar la actualización. Inténtalo más tarde.', 'La mise à jour n\'a pas pu être installée. Réessayez plus tard.'],
    checkFailedBody: ['Güncellemeler denetlenemedi.', 'Could not check for updates.', 'Es konnte nicht nach Updates gesucht werden.', 'No se pudieron buscar actualizaciones.', 'Impossible de rechercher des mises à jour.'],
    'error.noUpdate': ['Yüklenecek güncelleme yok.', 'There is no update to install.', 'Es gibt kein Update zum Installieren.', 'No hay ninguna actualización que instalar.', 'Aucune mise à jour à installer.'],
    'status.downloading': ['İndiriliyor… %{percent}', 'Downloading… {percent}%', 'Wird heruntergeladen… {percent} %', 'Descargando… {percent} %', 'Téléchargement… {percent} %'],
    'status.installing': ['Yükleniyor…', 'Installing…', 'Wird installiert…', 'Instalando…', 'Installation…'],
    'status.restarting': ['Yeniden başlatılıyor…', 'Restarting…', 'Wird neu gestartet…', 'Reiniciando…', 'Redémarrage…'],
    'status.failed': ['Güncelleme başarısız', 'Update failed', 'Update fehlgeschlagen', 'La actualización falló', 'Échec de la mise à jour'],
    dontClose: ['Lütfen uygulamayı kapatmayın.', 'Please do not close the application.', 'Bitte schließe die Anwendung nicht.', 'No cierres la aplicación, por favor.', 'Veuillez ne pas fermer l\'application.'],
    restartingBody: ['Talvenor birazdan yeniden açılacak.', 'Talvenor will open again in a moment.', 'Talvenor öffnet sich gleich wieder.', 'Talvenor se abrirá de nuevo en un momento.', 'Talvenor va se rouvrir dans un instant.'],
  });

  group('app', {
    maintenanceTitle: ['Bakım çalışması', 'Maintenance', 'Wartungsarbeiten', 'Mantenimiento', 'Maintenance'],
    maintenanceMessage: ['Talvenor şu an bakımda. Lütfen daha sonra yeniden deneyin.', 'Talvenor is under maintenance. Please try again later.', 'Talvenor wird gerade gewartet. Bitte versuche es später erneut.', 'Talvenor está en mantenimiento. Inténtalo más tarde.', 'Talvenor est en maintenance. Veuillez réessayer plus tard.'],
    updateTitle: ['Güncelleme gerekli', 'Update required', 'Update erforderlich', 'Actualización necesaria', 'Mise à jour requise'],
    updateMessage: ['Devam etmek için Talvenor\'u güncelleyin.', 'Update Talvenor to continue.', 'Aktualisiere Talvenor, um fortzufahren.', 'Actualiza Talvenor para continuar.', 'Mettez Talvenor à jour pour continuer.'],
    currentVersion: ['Mevcut sürüm: {version}', 'Current version: {version}', 'Aktuelle Version: {version}', 'Versión actual: {version}', 'Version actuelle : {version}'],
    requiredVersion: ['Gereken sürüm: {version}', 'Required version: {version}', 'Erforderliche Version: {version}', 'Versión necesaria: {version}', 'Version requise : {version}'],
    updateNow: ['Şimdi güncelle', 'Update now', 'Jetzt aktualisieren', 'Actualizar ahora', 'Mettre à jour maintenant'],
    downloadFromSite: ['Web sitesinden indir', 'Download from the website', 'Von der Website herunterladen', 'Descargar desde el sitio web', 'Télécharger depuis le site'],
  });

  group('perm', {
    'screen_recording.title': ['Ekran kaydı', 'Screen recording', 'Bildschirmaufnahme', 'Grabación de pantalla', 'Enregistrement de l\'écran'],
    'screen_recording.desc': ['Ekranınızın uzak cihazlarda görünmesi için gerekir.', 'Needed so remote devices can see your screen.', 'Nötig, damit entfernte Geräte deinen Bildschirm sehen.', 'Necesario para que los dispositivos remotos vean tu pantalla.', 'Nécessaire pour que les appareils distants voient votre écran.'],
    'accessibility.title': ['Erişilebilirlik', 'Accessibility', 'Bedienungshilfen', 'Accesibilidad', 'Accessibilité'],
    'accessibility.desc': ['Uzak cihazların fare ve klavyeyi kullanması için gerekir.', 'Needed so remote devices can use the mouse and keyboard.', 'Nötig, damit entfernte Geräte Maus und Tastatur bedienen.', 'Necesario para que los dispositivos remotos usen el ratón y el teclado.', 'Nécessaire pour que les appareils distants utilisent la souris et le clavier.'],
    'files.title': ['Dosyalar ve klasörler', 'Files and folders', 'Dateien und Ordner', 'Archivos y carpetas', 'Fichiers et dossiers'],
    'files.desc': ['Dosya yöneticisinin klasörlerinizi açması için gerekir.', 'Needed so the file manager can open your folders.', 'Nötig, damit der Dateimanager deine Ordner öffnen kann.', 'Necesario para que el gestor de archivos abra tus carpetas.', 'Nécessaire pour que le gestionnaire de fichiers ouvre vos dossiers.'],
    'keychain.title': ['Anahtar zinciri', 'Keyring', 'Schlüsselbund', 'Llavero', 'Trousseau'],
    'keychain.desc': ['Oturum bilgilerinin güvenle saklanması için gerekir.', 'Needed to keep your sign-in safely stored.', 'Nötig, um deine Anmeldung sicher zu speichern.', 'Necesario para guardar tu sesión de forma segura.', 'Nécessaire pour conserver votre connexion en sécurité.'],
    'notifications.title': ['Bildirimler', 'Notifications', 'Mitteilungen', 'Notificaciones', 'Notifications'],
    'notifications.desc': ['Bağlantı isteklerinden haberdar olmanız için gerekir.', 'Needed to tell you about connection requests.', 'Nötig, um dich über Verbindungsanfragen zu informieren.', 'Necesario para avisarte de las solicitudes de conexión.', 'Nécessaire pour vous avertir des demandes de connexion.'],
    'firewall.title': ['Güvenlik duvarı', 'Firewall', 'Firewall', 'Cortafuegos', 'Pare-feu'],
    'firewall.desc.denied': ['Güvenlik duvarı gelen bağlantıları engelliyor.', 'The firewall blocks incoming connections.', 'Die Firewall blockiert eingehende Verbindungen.', 'El cortafuegos bloquea las conexiones entrantes.', 'Le pare-feu bloque les connexions entrantes.'],
    'firewall.desc.granted': ['Güvenlik duvarı gelen bağlantılara izin veriyor.', 'The firewall allows incoming connections.', 'Die Firewall erlaubt eingehende Verbindungen.', 'El cortafuegos permite las conexiones entrantes.', 'Le pare-feu autorise les connexions entrantes.'],
    'folder.desktop': ['Masaüstü', 'Desktop', 'Schreibtisch', 'Escritorio', 'Bureau'],
    'folder.documents': ['Belgeler', 'Documents', 'Dokumente', 'Documentos', 'Documents'],
    'folder.downloads': ['İndirilenler', 'Downloads', 'Downloads', 'Descargas', 'Téléchargements'],
  });

  group('encoders', {
    title: ['Video kodlayıcılar', 'Video encoders', 'Video-Encoder', 'Codificadores de vídeo', 'Encodeurs vidéo'],
    desc: ['Bu cihazda denenmiş kodlayıcılar ve sonuçları.', 'The encoders tried on this device and their results.', 'Die auf diesem Gerät getesteten Encoder und ihre Ergebnisse.', 'Los codificadores probados en este dispositivo y sus resultados.', 'Les encodeurs testés sur cet appareil et leurs résultats.'],
    'kind.hardware': ['Donanım', 'Hardware', 'Hardware', 'Hardware', 'Matériel'],
    'kind.software': ['Yazılım', 'Software', 'Software', 'Software', 'Logiciel'],
    'status.selected': ['Seçili', 'Selected', 'Ausgewählt', 'Seleccionado', 'Sélectionné'],
    'status.ready': ['Hazır', 'Ready', 'Bereit', 'Listo', 'Prêt'],
    'status.unusable': ['Kullanılamaz', 'Unusable', 'Unbrauchbar', 'No utilizable', 'Inutilisable'],
    retest: ['Yeniden dene', 'Test again', 'Erneut testen', 'Volver a probar', 'Tester à nouveau'],
    retestDesc: ['Tüm kodlayıcılar baştan denenir.', 'Every encoder is tried again from the start.', 'Alle Encoder werden von vorn getestet.', 'Se vuelven a probar todos los codificadores.', 'Tous les encodeurs sont testés à nouveau.'],
    testing: ['Deneniyor…', 'Testing…', 'Wird getestet…', 'Probando…', 'Test en cours…'],
    lastTest: ['Son deneme: {date}', 'Last test: {date}', 'Letzter Test: {date}', 'Última prueba: {date}', 'Dernier test : {date}'],
    'reason.timedOut': ['Zaman aşımı', 'Timed out', 'Zeitüberschreitung', 'Tiempo agotado', 'Délai dépassé'],
    'reason.crashed': ['Çöktü', 'Crashed', 'Abgestürzt', 'Se bloqueó', 'Plantage'],
    'reason.emptyPicture': ['Boş görüntü', 'Empty picture', 'Leeres Bild', 'Imagen vacía', 'Image vide'],
    'reason.corruptPicture': ['Bozuk görüntü', 'Corrupt picture', 'Beschädigtes Bild', 'Imagen dañada', 'Image corrompue'],
    'reason.unclearPicture': ['Bulanık görüntü', 'Unclear picture', 'Unscharfes Bild', 'Imagen poco nítida', 'Image floue'],
    'reason.rateIgnored': ['Hız sınırına uymadı', 'Ignored the bitrate', 'Bitrate ignoriert', 'Ignoró la tasa de bits', 'Débit ignoré'],
    'reason.rateChangeSlow': ['Hız değişikliği yavaş', 'Slow to change the bitrate', 'Bitratenwechsel zu langsam', 'Cambio de tasa demasiado lento', 'Changement de débit trop lent'],
    'reason.incomplete': ['Deneme tamamlanmadı', 'The test did not finish', 'Der Test wurde nicht beendet', 'La prueba no terminó', 'Le test n\'a pas abouti'],
  });

  group('conn', {
    onlineDevices: ['Çevrimiçi Cihazlar', 'Online Devices', 'Online-Geräte', 'Dispositivos en línea', 'Appareils en ligne'],
    recentConnections: ['Son Bağlantılar', 'Recent Connections', 'Letzte Verbindungen', 'Conexiones recientes', 'Connexions récentes'],
    noOnline: ['Çevrimiçi cihaz yok', 'No devices online', 'Keine Geräte online', 'No hay dispositivos en línea', 'Aucun appareil en ligne'],
    noRecent: ['Son bağlantı yok', 'No recent connections', 'Keine letzten Verbindungen', 'No hay conexiones recientes', 'Aucune connexion récente'],
    connect: ['Bağlan', 'Connect', 'Verbinden', 'Conectar', 'Se connecter'],
    activeTitle: ['Aktif Bağlantılar', 'Active Connections', 'Aktive Verbindungen', 'Conexiones activas', 'Connexions actives'],
    'activeEmpty.title': ['Aktif bağlantı yok', 'No active connections', 'Keine aktiven Verbindungen', 'No hay conexiones activas', 'Aucune connexion active'],
    'activeEmpty.desc': ['Bu cihaza bağlanan cihazlar burada görünür.', 'Devices connected to this one appear here.', 'Mit diesem Gerät verbundene Geräte erscheinen hier.', 'Aquí aparecen los dispositivos conectados a este.', 'Les appareils connectés à celui-ci apparaissent ici.'],
    recentTitle: ['Son Bağlantılar', 'Recent Connections', 'Letzte Verbindungen', 'Conexiones recientes', 'Connexions récentes'],
    'recentEmpty.title': ['Son bağlantı yok', 'No recent connections', 'Keine letzten Verbindungen', 'No hay conexiones recientes', 'Aucune connexion récente'],
    'recentEmpty.desc': ['Bağlandığınız ve size bağlanan cihazlar burada listelenir.', 'Devices you connected to, and that connected to you, are listed here.', 'Hier stehen Geräte, mit denen du verbunden warst, und die sich mit dir verbunden haben.', 'Aquí se listan los dispositivos a los que te conectaste y los que se conectaron a ti.', 'Les appareils auxquels vous vous êtes connecté, et ceux qui se sont connectés à vous, sont listés ici.'],
  });

  group('store', {
    title: ['Mağaza', 'Store', 'Store', 'Tienda', 'Boutique'],
    emptyTitle: ['Mağazada modül yok', 'No modules in the store', 'Keine Module im Store', 'No hay módulos en la tienda', 'Aucun module dans la boutique'],
    errorTitle: ['Mağaza yüklenemedi', 'The store could not be loaded', 'Der Store konnte nicht geladen werden', 'No se pudo cargar la tienda', 'La boutique n\'a pas pu être chargée'],
    confirmPasswordPlaceholder: ['Parola', 'Password', 'Passwort', 'Contraseña', 'Mot de passe'],
    confirmTotpPlaceholder: ['6 haneli kod', '6-digit code', '6-stelliger Code', 'Código de 6 dígitos', 'Code à 6 chiffres'],
    'map.hint': ['Bir adres seçin veya yazın', 'Pick or type an address', 'Wähle oder tippe eine Adresse', 'Elige o escribe una dirección', 'Choisissez ou saisissez une adresse'],
  });

  group('help', {
    heading: ['Yardım Merkezi', 'Help Center', 'Hilfe-Center', 'Centro de ayuda', 'Centre d\'aide'],
    myTickets: ['Destek taleplerim', 'My tickets', 'Meine Anfragen', 'Mis solicitudes', 'Mes demandes'],
    emptyTickets: ['Henüz destek talebiniz yok', 'You have no tickets yet', 'Du hast noch keine Anfragen', 'Aún no tienes solicitudes', 'Vous n\'avez encore aucune demande'],
    loadFailed: ['Destek talepleri alınamadı', 'The tickets could not be loaded', 'Die Anfragen konnten nicht geladen werden', 'No se pudieron cargar las solicitudes', 'Les demandes n\'ont pas pu être chargées'],
    detailTitle: ['Talep #{id}', 'Ticket #{id}', 'Anfrage #{id}', 'Solicitud #{id}', 'Demande n° {id}'],
    replyToast: ['Talebiniz yanıtlandı', 'Your ticket was answered', 'Deine Anfrage wurde beantwortet', 'Tu solicitud ha recibido respuesta', 'Votre demande a reçu une réponse'],
    replyToastMsg: ['#{id} numaralı talep yanıtlandı.', 'Ticket #{id} has a reply.', 'Anfrage #{id} hat eine Antwort.', 'La solicitud #{id} tiene una respuesta.', 'La demande n° {id} a une réponse.'],
  });

  group('account', {
    title: ['Hesap', 'Account', 'Konto', 'Cuenta', 'Compte'],
    loginTitle: ['Giriş Yap', 'Sign In', 'Anmelden', 'Iniciar sesión', 'Connexion'],
    email: ['E-posta', 'Email', 'E-Mail', 'Correo electrónico', 'E-mail'],
    password: ['Parola', 'Password', 'Passwort', 'Contraseña', 'Mot de passe'],
    login: ['Giriş Yap', 'Sign In', 'Anmelden', 'Iniciar sesión', 'Se connecter'],
    sessions: ['Oturumlar', 'Sessions', 'Sitzungen', 'Sesiones', 'Sessions'],
    logout: ['Çıkış Yap', 'Sign Out', 'Abmelden', 'Cerrar sesión', 'Se déconnecter'],
    loggedOut: ['Çıkış yapıldı', 'Signed out', 'Abgemeldet', 'Sesión cerrada', 'Déconnecté'],
    currentPasswordPlaceholder: ['Mevcut parola', 'Current password', 'Aktuelles Passwort', 'Contraseña actual', 'Mot de passe actuel'],
  });

  group('auth', {
    loginFailed: ['Giriş yapılamadı', 'Sign-in failed', 'Anmeldung fehlgeschlagen', 'No se pudo iniciar sesión', 'Échec de la connexion'],
    sessionRevoked: ['Oturumunuz başka bir cihazdan kapatıldı', 'Your session was ended from another device', 'Deine Sitzung wurde von einem anderen Gerät beendet', 'Tu sesión se cerró desde otro dispositivo', 'Votre session a été fermée depuis un autre appareil'],
    loginSuccess: ['Giriş yapıldı', 'Signed in', 'Angemeldet', 'Sesión iniciada', 'Connecté'],
    totpTitle: ['İki adımlı doğrulama', 'Two-step verification', 'Zweistufige Bestätigung', 'Verificación en dos pasos', 'Validation en deux étapes'],
  });

  group('errors', {
    generic: ['Bir hata oluştu. Lütfen yeniden deneyin.', 'Something went wrong. Please try again.', 'Etwas ist schiefgelaufen. Bitte versuche es erneut.', 'Algo salió mal. Inténtalo de nuevo.', 'Une erreur s\'est produite. Veuillez réessayer.'],
    network_error: ['Sunucuya ulaşılamadı. Bağlantınızı denetleyin.', 'The server could not be reached. Check your connection.', 'Der Server ist nicht erreichbar. Prüfe deine Verbindung.', 'No se pudo acceder al servidor. Comprueba tu conexión.', 'Le serveur est injoignable. Vérifiez votre connexion.'],
  });

  // rows -> one table per language; an empty text counts as missing.
  const table = {};
  for (const l of LANGS) table[l] = {};
  for (const [key, texts] of Object.entries(rows)) {
    LANGS.forEach((l, i) => { if (typeof texts[i] === 'string') table[l][key] = texts[i]; });
  }

  let current = 'tr';
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function setLanguage(code) { current = code; }

  function t(key, params) {
    const mine = own(table, current) && own(table[current], key) ? table[current][key] : '';
    let s = mine || (own(table.tr, key) && table.tr[key]) || key;
    if (params && typeof params === 'object') {
      // The first occurrence only, with a function so that "$" in a value is literal.
      for (const [name, value] of Object.entries(params)) s = s.replace('{' + name + '}', () => String(value));
    }
    return s;
  }

  const TIME_EXACT = { __online__: 'time.online', __unknown__: 'time.unknown', __just_now__: 'time.justNow' };
  const TIME_COUNT = [['__min__:', 'time.minutes'], ['__hour__:', 'time.hours'], ['__day__:', 'time.days']];

  function translateTime(token) {
    if (typeof token !== 'string') return token;
    if (own(TIME_EXACT, token)) return t(TIME_EXACT[token]);
    for (const [prefix, key] of TIME_COUNT) {
      if (token.startsWith(prefix)) return t(key, { n: token.slice(prefix.length) });
    }
    return token;
  }

  // "auto" (or nothing) follows the browser's language when we have it, else English.
  function resolveUiLang(value) {
    if (value && value !== 'auto') return value;
    const nav = (root.navigator && root.navigator.language) || 'en';
    const two = String(nav).slice(0, 2).toLowerCase();
    return LANGS.includes(two) ? two : 'en';
  }

  const DATE_LOCALES = { en: 'en-US', de: 'de-DE', es: 'es-ES', fr: 'fr-FR' };
  function dateLocale(code) { return own(DATE_LOCALES, code) ? DATE_LOCALES[code] : 'tr-TR'; }

  const api = { LANGS, table, t, translateTime, setLanguage, resolveUiLang, dateLocale, language: () => current };
  root.TalvenorI18n = api;
  root.t = t;
  root.translateTime = translateTime;
  root.setLanguage = setLanguage;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
